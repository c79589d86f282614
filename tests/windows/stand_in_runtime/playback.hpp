#pragma once

// The scenario a test gives the stand-in, and the steps it plays once the
// start page has loaded. See stand_in_runtime.cpp for the format.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "record.hpp"

namespace stand_in {

const Json& scenario();

// Records one call of the host with its details and gives what the scenario
// makes it return ("returns"), S_OK unless it names a failure.
HRESULT call(const std::string& name, Json details = Json::object());
// Records a call the stand-in does not implement; E_NOTIMPL.
HRESULT unsupported(const std::string& name);

// How an asynchronous operation ends ("completes"): its result, or nullopt
// when the scenario says it never does. After "delays" milliseconds.
std::optional<HRESULT> scripted_completion(const std::string& operation);
int scripted_delay(const std::string& operation);

// Runs `work` on the host's thread from its message loop after `ms`.
void later(int ms, std::function<void()> work);

// The scenario's steps, one after the other; started by the first page load.
void play_steps();

}  // namespace stand_in
