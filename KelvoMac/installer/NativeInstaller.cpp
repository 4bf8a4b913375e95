#include "KelvoMac/installer/NativeInstaller.h"

#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {

NativeInstaller::NativeInstaller(QObject* parent) : QObject(parent) {}

QCoro::Task<> NativeInstaller::openSetupLink(std::string text) {
    const auto origin = Bundle::main().string("KelvoSetupOrigin").value_or("");
    auto invitation = InstallInvitation::parse(text, origin);
    if (record_ && record_->invitation == invitation) co_return;
    if (busy_) throw KelvoError("Setup is busy. Wait for the current step to finish, then open your link again.");
    record_ = NativeInstallRecord{std::move(invitation)};
    Q_EMIT recordChanged();
    co_return;
}

}  // namespace kelvo
