// The window's part for phones without the app: the switch that lets them in through their
// browser (shown whether sharing or not, usable while sharing) and, while it is on, the page's
// address with a QR code that opens it and pairs.
//
// Object names: webCheck, webCheckNote; webPanel, webAddressPicker, webLink, webQrCode.
#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class ServerModel;

// A QR code of one text, drawn dark on light with a quiet zone, as large as its space allows.
class QrCodeWidget final : public QWidget {
    Q_OBJECT
  public:
    explicit QrCodeWidget(QWidget* parent = nullptr);
    // Encodes `text` (UTF-8); an empty text shows nothing.
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // Screen pixels per module the size hint asks for; the code grows with its space anyway.
    void setModulePixels(int pixels);
    // Modules per side, without the quiet zone; 0 when nothing is encoded.
    int modules() const { return width_; }
    // Whether the module at `row`, `column` is dark.
    bool dark(int row, int column) const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    int width_ = 0;
    int modulePixels_ = 4;
    QByteArray data_;
};

class WebAccessCheck final : public QWidget {
    Q_OBJECT
  public:
    // `model` must outlive the switch.
    explicit WebAccessCheck(ServerModel& model, QWidget* parent = nullptr);

  private:
    void showState();

    ServerModel& model_;
    QCheckBox* check_ = nullptr;
    QLabel* note_ = nullptr;
};

class WebAccessPanel final : public QWidget {
    Q_OBJECT
  public:
    // `model` must outlive the panel.
    explicit WebAccessPanel(ServerModel& model, QWidget* parent = nullptr);

    // Leaves the QR code out (the address stays), where the window has no height to spare.
    void setCompact(bool compact);

  private:
    void showAddresses();
    void showState();

    ServerModel& model_;
    bool compact_ = false;
    QComboBox* picker_ = nullptr;
    QLabel* link_ = nullptr;
    QLabel* named_ = nullptr;  // the page by the computer's local name, when announced
    QrCodeWidget* qr_ = nullptr;
};
