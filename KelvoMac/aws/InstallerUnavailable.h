// The installer worker answered its status endpoint with 403: the worker is gone or no longer
// knows this setup. The installer tells it apart from every other failure by its type.
#pragma once

#include <exception>

namespace kelvo {

class InstallerUnavailable : public std::exception {
public:
    const char* what() const noexcept override { return "The installer is unavailable."; }
};

}  // namespace kelvo
