#include "KelvoMac/shell/MacRootScreens.h"

#include <QVBoxLayout>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/installer/NativeInstallView.h"
#include "KelvoMac/recovery/AWSRecoveryView.h"
#include "KelvoMac/settings/MacSettingsView.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/updater/BackendUpdateSection.h"

namespace kelvo {

namespace {
// The setup screen's `finished` action over the root's plain one.
QCoro::Task<> runFinished(std::function<void()> finished) {
    finished();
    co_return;
}
}  // namespace

MacRootScreens MacRootScreens::application() {
    MacRootScreens screens;
    screens.installation = [](AppModel& model, std::function<void()> finished, QWidget* parent) -> QWidget* {
        return new NativeInstallView(
            model.installer(), [finished = std::move(finished)] { return runFinished(finished); }, parent);
    };
    // The settings sheet with the backend updater's section in its slot; the observation runs on
    // each presentation of the sheet.
    screens.settings = [](AppModel& model, QWidget* sheet) -> QWidget* {
        QWidget* content = MacSettingsView::inSheet(model, sheet);
        if (auto* view = qobject_cast<MacSettingsView*>(content)) {
            view->backendUpdateSlot()->addWidget(BackendUpdateSection::inCard(model, view));
            new BackendUpdateObservation(model, *view);
        }
        return content;
    };
    screens.requiredUpdate = [](AppModel& model, QWidget* parent) -> QWidget* {
        return new RequiredBackendUpdateView(model, parent);
    };
    // The recovery screen awaits the model's restore of the deployment before it closes itself.
    screens.recovery = [](AppModel& model, std::function<void()>, QWidget* parent) -> QWidget* {
        return new AWSRecoveryView(
            model.recovery(), [model = &model] { return model->restoreDeployment(); }, parent);
    };
    return screens;
}

}  // namespace kelvo
