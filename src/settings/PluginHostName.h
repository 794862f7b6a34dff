#pragma once
// The DNS name under which pages reach the local servers. It is always a trusted origin, the
// certificate is issued for it, and it is kept in the user's proxy exceptions. Set at build
// time through the CMake cache variable PluginHostName.
#ifndef QUILL_PLUGIN_HOST_NAME
#error "QUILL_PLUGIN_HOST_NAME is defined by the quill_settings target"
#endif

inline constexpr const char* PluginHostName = QUILL_PLUGIN_HOST_NAME;
