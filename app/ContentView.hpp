// The app's only window content, composed of its panels: the shared folder, the sharing
// controls (one panel while stopped, another while sharing), the browser page's switch, the
// paired phones, the last start-up problem, the activity log beside the transfers, and the
// app's options. It holds no state of its own: every panel redraws from ServerModel whenever a
// property changes and every control calls one of the model's operations.
//
// Widgets carry object names (see each panel's header; here folderRow, folderPath,
// chooseButton, errorLabel, options, notificationsCheck, autostartCheck) so that tests and tools
// can find them.
#pragma once

#include "Text.hpp"
#include "Widgets.hpp"

#include <QString>
#include <QWidget>

class ActivityPanel;
class Dialogs;
class PhonesPanel;
class RunningPanel;
class ServerModel;
class StoppedPanel;

class ContentView final : public QWidget {
    Q_OBJECT
  public:
    // `model` and `dialogs` must outlive the view.
    ContentView(ServerModel& model, Dialogs& dialogs, QWidget* parent = nullptr);

    static QString groupedCode(const QString& code) { return ::groupedCode(code); }
    static QString addressLine(const QString& address, const QString& portText) {
        return ::addressLine(address, portText);
    }
    static QString pairedText(int count) { return ::pairedText(count); }
    static QString pauseText(int secondsLeft) { return ::pauseText(secondsLeft); }

    // The smallest window worth having (the content scrolls inside it): fits a 1366×768 screen
    // at scale 2 (683×384 device-independent pixels) with room for the window's frame.
    static QSize minimumWindowSize() { return {560, 320}; }

    // Whether the QR code is left out for want of height (see resizeEvent).
    bool compact() const { return compact_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* makeFolderRow();
    QWidget* makeOptions();
    void showFolder();
    void showRunning();
    void showError();
    void fitHeight();

    ServerModel& model_;
    Dialogs& dialogs_;

    ElidedLabel* folderPath_ = nullptr;
    StoppedPanel* stoppedPanel_ = nullptr;
    RunningPanel* runningPanel_ = nullptr;
    PhonesPanel* phonesPanel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    ActivityPanel* activity_ = nullptr;
    bool compact_ = false;
};
