#pragma once
// The plug-in's command set: one JSON request in, one JSON reply out.
//
// A request is an object with "cmd" naming the command and the command's arguments beside it;
// an optional "id" (a string or an integer) is echoed in the reply. A reply is
//   {"ok":true,  "cmd":..., ["id":...,] "result":{...}}  or
//   {"ok":false, ["cmd":...,] ["id":...,] "error":{"code":"...","message":"..."}}.
// The commands, their arguments and results are documented in plugin/README.md.
//
// Safe to call from any number of threads at once. PINs are taken out of the parsed request
// into wiped memory at once, and every copy the plug-in makes is wiped after use; no reply and
// no file ever carries a PIN.
#include <string>
#include <string_view>

// The plug-in's name and version as "about" reports them.
inline constexpr const char* PluginProductName = "Quill reference crypto plug-in";

// Runs one request (any bytes) and returns the reply text. Every failure of the command becomes
// an error reply; only a failure to make any reply at all (out of memory) is raised.
std::string ExecuteCommand(std::string_view Request);
