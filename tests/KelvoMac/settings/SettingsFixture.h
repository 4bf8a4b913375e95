// A settings sheet on a model that talks to no backend: virtual time, in-memory stores, an
// updater that is not configured, and a dismiss action that only counts.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/MacSettingsView.h"
#include "KelvoMac/shell/updater/MacUpdater.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/pairing/TestDevice.h"
#include "tests/KelvoMac/settings/SettingsTestSupport.h"

namespace kelvo::settingstest {

// Builds a backend-less model with the sheet over it: tests call makeModel, or let showView make
// the default one, then showView, and paired to give the model a deployment and mark it paired.
// testDeployment's defaults give a full configuration, and passing nullopt drops the account id or
// installation id. TearDown destroys the view before the model it refers to.
inline DeploymentConfiguration testDeployment(
    std::optional<std::string> accountId = "123456789012",
    std::optional<std::string> installationId = "4f1c2a7be0d94a6c8b3e5d7f9a1c3e5b") {
    return DeploymentConfiguration(*URL::parse("https://kf7ctl0api.execute-api.us-west-2.amazonaws.com"), "us-west-2",
                                   std::move(installationId), std::move(accountId));
}

class SettingsFixture : public ::testing::Test {
protected:
    // The sheet's links are replaced for every test and restored in TearDown.
    void SetUp() override {
        MacSettingsView::setLinksForTesting(SettingsLinks{
            QUrl(QStringLiteral("https://example.org/source")), QUrl(QStringLiteral("https://example.org/privacy")),
            QUrl(QStringLiteral("https://example.org/terms")), QUrl(QStringLiteral("mailto:help@example.org"))});
    }
    void TearDown() override {
        // The view refers to the model, so it goes first.
        view.reset();
        MacSettingsView::setLinksForTesting(std::nullopt);
        model.reset();
    }

    void makeModel(std::vector<std::string> arguments = {"brindlevpn", "--uitesting"}) {
        // The policy callback returns a reference to the `policy` field, so a test can change it
        // after the model exists.
        model = device.makeModel(
            scheduler, [this]() -> const BackendPolicyOutcome& { return policy; }, std::move(arguments));
    }
    // The sheet as the main window shows it: 540 × 640, on screen.
    void showView() {
        // showView makes the default model when a test has not.
        if (!model) makeModel();
        view = std::make_unique<MacSettingsView>(*model, *updates, [this] { ++dismissed; });
        view->resize(540, 640);
        view->show();
        settle();
    }
    void paired(std::optional<DeploymentConfiguration> configuration = testDeployment()) {
        // Gives the model a deployment and marks it paired; settle lets the sheet show the paired
        // sections.
        model->setConfiguration(std::move(configuration));
        model->setIsPaired(true);
        settle();
    }

    VirtualSleepScheduler scheduler;
    BackendPolicyOutcome policy;
    pairingtest::TestDevice device;
    // Held by pointer so a test can swap in a started updater before showView.
    std::unique_ptr<MacUpdater> updates = std::make_unique<MacUpdater>(
        std::map<std::string, std::string>{}, MacUpdaterEnvironment{}, MacUpdater::ControllerFactory{});
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MacSettingsView> view;
    int dismissed = 0;
};

}  // namespace kelvo::settingstest
