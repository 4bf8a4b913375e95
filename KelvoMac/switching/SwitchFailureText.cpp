#include "KelvoMac/switching/SwitchFailureText.h"

#include "KelvoMac/api/DeviceAccessError.h"
#include "Platform/core/Errors.h"

namespace kelvo {

std::string switchFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const CancellationError&) {
        return "The location switch ended. Try again.";
    } catch (const DeviceAccessError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Couldn’t switch. Try again.";
}

}  // namespace kelvo
