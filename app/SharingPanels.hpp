// The two panels under the folder row: one while stopped (port, uploads, Start Sharing), one
// while sharing (the code, the addresses, the browser page's QR code beside them, uploads and
// where they go). Each redraws from ServerModel and calls its operations; neither holds state.
//
// Object names: stoppedPanel, portField, startButton, uploadsCheck; runningPanel, codeLabel,
// noticeLabel, pauseLabel, newCodeButton, stopButton, refreshButton, noNetworkHint, addressRow,
// addressLine, addressNote, copyButton, uploadsCheck, uploadFolderButton, showUploadsButton,
// uploadPath.
#pragma once

#include <QWidget>

class ElidedLabel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;
class ServerModel;
class WebAccessPanel;

class StoppedPanel final : public QWidget {
    Q_OBJECT
  public:
    // `model` must outlive the panel.
    explicit StoppedPanel(ServerModel& model, QWidget* parent = nullptr);

  private:
    void showFolder();
    void showPortText();
    void showUploads();

    ServerModel& model_;
    QLineEdit* portField_ = nullptr;
    QCheckBox* uploads_ = nullptr;
    QPushButton* startButton_ = nullptr;
};

class RunningPanel final : public QWidget {
    Q_OBJECT
  public:
    // `model` must outlive the panel.
    explicit RunningPanel(ServerModel& model, QWidget* parent = nullptr);

    // Where the browser page's QR code sits: beside the code, so it costs no height.
    WebAccessPanel* webPanel() const { return web_; }

  private:
    QLayout* makeCodeColumn();
    QLayout* makeAddressSection();
    QLayout* makeButtons();
    QLayout* makeUploadsRow();

    void showCode();
    void showPause();
    void showAddresses();
    void showPortText();
    void showUploads();

    ServerModel& model_;
    QLabel* codeLabel_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QLabel* pauseLabel_ = nullptr;
    QTimer* pauseTimer_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QLabel* noNetworkHint_ = nullptr;
    QWidget* addressRows_ = nullptr;
    QVBoxLayout* addressLayout_ = nullptr;
    WebAccessPanel* web_ = nullptr;
    QCheckBox* uploads_ = nullptr;
    QPushButton* showUploadsButton_ = nullptr;
    ElidedLabel* uploadPath_ = nullptr;
};
