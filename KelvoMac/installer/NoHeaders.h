// The empty header list of the installer's requests. (A named object: GCC 12 mishandles
// brace-initialised temporaries in co_await expressions.)
#pragma once

#include <vector>

#include "Platform/app/HttpClient.h"

namespace kelvo {

inline const std::vector<HttpHeader> noHeaders;

}  // namespace kelvo
