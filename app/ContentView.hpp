// The app's only window content: the shared folder, the sharing controls (one panel while
// stopped, another while sharing), the last start-up problem and the activity log. It holds no
// state of its own: it redraws from ServerModel whenever a property changes and every control
// calls one of the model's operations.
//
// Widgets carry object names (folderPath, chooseButton, stoppedPanel, portField, startButton,
// runningPanel, codeLabel, newCodeButton, stopButton, refreshButton, noNetworkHint, addressRow,
// addressLine, addressNote, copyButton, uploadsCheck, showUploadsButton, uploadPath,
// pairedLabel, forgetButton, phonesList, phoneRow, forgetPhoneButton, pauseLabel,
// uploadFolderButton, errorLabel, logView, transfersView, showInFolderButton, notificationsCheck,
// autostartCheck) so that tests and tools can find them.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

class Dialogs;
class QCheckBox;
class QTimer;
class QTreeView;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class ServerModel;

// One line of plain text shortened in the middle to the width it is given; the whole text
// stays available as fullText() and as the tool tip.
class ElidedLabel final : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refit();
    QString fullText_;
};

class ContentView final : public QWidget {
    Q_OBJECT
  public:
    // `model` and `dialogs` must outlive the view.
    ContentView(ServerModel& model, Dialogs& dialogs, QWidget* parent = nullptr);

    // A six-character code as two groups of three ("123 456"); any other text unchanged.
    static QString groupedCode(const QString& code);
    // What the phone must connect to: the address, a colon and the port text exactly as typed.
    static QString addressLine(const QString& address, const QString& portText);
    // "No phones paired yet", "1 phone paired", "{n} phones paired".
    static QString pairedText(int count);
    // "Pairing paused after five wrong codes — try again in 0:45".
    static QString pauseText(int secondsLeft);
    // Fits a 1280×800 screen at scale 2 with room for the window's frame; the content scrolls
    // inside it when it needs more.
    static QSize minimumWindowSize() { return {480, 340}; }

  private:
    QWidget* makeFolderRow();
    QWidget* makeStoppedPanel();
    QWidget* makeRunningPanel();
    QWidget* makeActivity();
    QWidget* makeTransfers();
    QWidget* makeOptions();
    QCheckBox* makeUploadsCheck(QWidget* parent);

    void showFolder();
    void showRunning();
    void showCode();
    void showAddresses();
    void showPortText();
    void showPaired();
    void showError();
    void showUploads();
    void confirmForget();
    void showPhones();
    void showPause();
    void showTransferSelection();

    ServerModel& model_;
    Dialogs& dialogs_;

    ElidedLabel* folderPath_ = nullptr;
    QWidget* stoppedPanel_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QWidget* runningPanel_ = nullptr;
    QLabel* codeLabel_ = nullptr;
    QLabel* noNetworkHint_ = nullptr;
    QWidget* addressRows_ = nullptr;
    QVBoxLayout* addressLayout_ = nullptr;
    QList<QCheckBox*> uploadsChecks_;
    QPushButton* showUploadsButton_ = nullptr;
    ElidedLabel* uploadPath_ = nullptr;
    QLabel* pairedLabel_ = nullptr;
    QPushButton* forgetButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QWidget* phonesList_ = nullptr;
    QLabel* pauseLabel_ = nullptr;
    QTimer* pauseTimer_ = nullptr;
    QTreeView* transfersView_ = nullptr;
    QPushButton* showInFolderButton_ = nullptr;
};
