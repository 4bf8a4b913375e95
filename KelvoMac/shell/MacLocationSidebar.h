// The dashboard's left column: the searchable list of server locations, its rows and selection,
// and the footer with a load error and Retry, or the loading indicator.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/VPNLocation.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace kelvo {

class MacLocationSearch;

class MacLocationSidebar : public QWidget {
    Q_OBJECT
public:
    // What the sidebar shows, taken from the model by the dashboard.
    struct State {
        std::vector<VPNLocation> locations;
        std::string selectedRegion;
        // The region the tunnel is connected to (the switch's while one runs), none while not
        // connected.
        std::optional<std::string> connectedRegion;
        std::optional<std::string> locationError;
        bool loadingLocations = false;
        bool canSwitchLocation = true;
    };

    explicit MacLocationSidebar(QWidget* parent = nullptr);

    void setState(State state);
    // The search text; the dashboard owns it, so it survives a hidden sidebar.
    void setSearch(const QString& search);
    QString search() const { return search_; }
    // Disabled while the sidebar is hidden: no input and no editing in the search field.
    void setInteractive(bool interactive);

    // The locations the list shows: the connected one always, the others when the search is empty
    // or their "name country" contains it, ignoring case.
    static std::vector<VPNLocation> filteredLocations(const std::vector<VPNLocation>& locations,
                                                      const std::optional<std::string>& connectedRegion,
                                                      const QString& search);

    QListWidget* list() const { return list_; }
    MacLocationSearch* searchField() const { return searchField_; }
    QPushButton* retryButton() const { return retry_; }

Q_SIGNALS:
    void searchChanged(const QString& search);
    // The user chose a row: its region.
    void regionChosen(const QString& region);
    void retryRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    // A chosen row's secondary texts are deeper, to keep 4.5:1 on the selection behind them.
    QWidget* makeRow(const VPNLocation& location, bool connected, bool enabled, bool chosen);

    State state_;
    QString search_;
    bool rebuilding_ = false;
    MacLocationSearch* searchField_;
    QLabel* header_;
    QListWidget* list_;
    QWidget* footer_;
    QLabel* error_;
    QPushButton* retry_;
    QProgressBar* loading_;
};

}  // namespace kelvo
