/*
 * Builds the plug-in's exception from a reply error code and message.
 */
#include "PluginError.h"

#include <utility>

// Message becomes what(); Code is moved into FCode for Code().
EPluginError::EPluginError(std::string Code, const std::string& Message)
    : std::runtime_error(Message), FCode(std::move(Code)) {}
