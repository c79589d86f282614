#pragma once

// A response body handed to the web view as a read-only stream that owns
// the bytes it was given: the served file is never copied again on its way
// to the runtime. The runtime may read it from a thread of its own, so the
// stream is free-threaded.

#include <objidl.h>

#include <string>

#include "platform/windows/com_support.hpp"

namespace ulmaren::platform::windows {

// Null only when the system cannot make the stream's marshaller.
ComPtr<IStream> make_body_stream(std::string body);

}  // namespace ulmaren::platform::windows
