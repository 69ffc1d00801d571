/*
 * Lets the user switch browser access on and shows the page's link as text and as a QR code. Both
 * the switch and the panel take their state from ServerModel: its change signals lead to
 * showState(), which sets the widgets again from the model's current values. In the panel, a
 * change of addresses first rebuilds the picker, and the picked address then decides the link that
 * is shown and encoded. Signals are blocked while code sets the checkbox or the picker, so such
 * updates are not mistaken for the user's own choice.
 */
#include "WebAccess.hpp"

#include "ServerModel.hpp"
#include "Widgets.hpp"

#include <qrencode.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <memory>

namespace {
// Scanners want a light margin of four modules around the code.
constexpr int quietZone = 4;
}  // namespace

QrCodeWidget::QrCodeWidget(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QrCodeWidget::setText(const QString& text) {
    // The same text is not encoded twice, unless the last attempt failed and left no modules; then
    // it is tried again.
    if (text == text_ && (width_ > 0 || text.isEmpty())) return;
    text_ = text;
    // Cleared first, so a failed encoding leaves an empty widget rather than the code of the
    // previous text.
    width_ = 0;
    data_.clear();
    if (!text.isEmpty()) {
        const QByteArray utf8 = text.toUtf8();
        // Version 0 lets the library pick the smallest size that fits, and the last argument keeps
        // upper and lower case apart. The result is null on failure; otherwise the smart pointer
        // frees it with the library's own function.
        const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
            QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
        if (code) {
            width_ = code->width;
            // The bytes are copied, since the library's buffer is freed at the end of this block.
            // They hold one byte per module, row after row.
            data_ = QByteArray(reinterpret_cast<const char*>(code->data), width_ * width_);
        }
    }
    // The number of modules, and with it the size hint, may have changed, so the layout is told as
    // well as the painter.
    updateGeometry();
    update();
}

bool QrCodeWidget::dark(int row, int column) const {
    // Positions outside the code count as light, which also covers the case where nothing is
    // encoded.
    if (row < 0 || column < 0 || row >= width_ || column >= width_) return false;
    // The lowest bit of a libqrencode module byte is its colour; the other bits describe its role
    // in the symbol and must be masked off.
    return (static_cast<unsigned char>(data_[row * width_ + column]) & 1) != 0;
}

void QrCodeWidget::setModulePixels(int pixels) {
    modulePixels_ = std::max(1, pixels);
    updateGeometry();
}

QSize QrCodeWidget::sizeHint() const {
    // The margin counts on both sides: 21 modules at 3 pixels ask for (21 + 8) * 3 = 87 pixels.
    const int side = width_ > 0 ? (width_ + 2 * quietZone) * modulePixels_ : 0;
    return {side, side};
}

void QrCodeWidget::paintEvent(QPaintEvent*) {
    if (width_ == 0) return;
    QPainter painter(this);
    const int full = width_ + 2 * quietZone;
    // Whole pixels per module keep the edges sharp, so spare space is left unpainted: 100 pixels
    // for 29 modules gives a scale of 3 and a square of 87.
    const int scale = std::max(1, std::min(width(), height()) / full);
    // White and black are fixed rather than taken from the palette, so the code stays dark on
    // light in a dark theme too.
    painter.fillRect(QRect(0, 0, full * scale, full * scale), Qt::white);
    for (int row = 0; row < width_; ++row) {
        for (int column = 0; column < width_; ++column) {
            if (dark(row, column)) {
                painter.fillRect((column + quietZone) * scale, (row + quietZone) * scale, scale,
                                 scale, Qt::black);
            }
        }
    }
}

WebAccessCheck::WebAccessCheck(ServerModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    check_ =
        new QCheckBox(QStringLiteral("Let phones without the app in through their browser"), this);
    check_->setObjectName(QStringLiteral("webCheck"));
    // A click goes to the model, and the box is set again from webOn() when the model reports a
    // change.
    connect(check_, &QCheckBox::toggled, &model_, &ServerModel::setWeb);
    layout->addWidget(check_);
    // Disabled without a word would look broken; the note says when it can be used.
    note_ = new QLabel(QStringLiteral("(while sharing)"), this);
    note_->setObjectName(QStringLiteral("webCheckNote"));
    note_->setTextFormat(Qt::PlainText);
    note_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note_);
    layout->addStretch(1);
    connect(&model_, &ServerModel::webOnChanged, this, &WebAccessCheck::showState);
    connect(&model_, &ServerModel::runningChanged, this, &WebAccessCheck::showState);
    showState();
}

void WebAccessCheck::showState() {
    {
        // Without the blocker, setChecked() would emit toggled and send the model's own value back
        // to it through setWeb().
        const QSignalBlocker quiet(check_);
        check_->setChecked(model_.webOn());
    }
    check_->setEnabled(model_.running());
    note_->setVisible(!model_.running());
}

WebAccessPanel::WebAccessPanel(ServerModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("webPanel"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    qr_ = new QrCodeWidget(this);
    qr_->setObjectName(QStringLiteral("webQrCode"));
    qr_->setModulePixels(3);
    row->addWidget(qr_, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(4);
    auto* intro =
        new QLabel(QStringLiteral("In a phone's browser, open\n(or scan the code):"), this);
    intro->setObjectName(QStringLiteral("webIntro"));
    intro->setTextFormat(Qt::PlainText);
    // From the window's own text colour: a palette may leave the placeholder colour dark.
    widgets::makeSecondary(intro);
    words->addWidget(intro);
    link_ = new QLabel(this);
    link_->setObjectName(QStringLiteral("webLink"));
    link_->setTextFormat(Qt::PlainText);
    link_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    words->addWidget(link_);
    named_ = new QLabel(this);
    named_->setObjectName(QStringLiteral("webNamedLink"));
    named_->setTextFormat(Qt::PlainText);
    named_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    words->addWidget(named_);
    picker_ = new QComboBox(this);
    picker_->setObjectName(QStringLiteral("webAddressPicker"));
    connect(picker_, &QComboBox::currentIndexChanged, this, &WebAccessPanel::showState);
    words->addWidget(picker_, 0, Qt::AlignLeft);
    words->addStretch(1);
    row->addLayout(words);

    connect(&model_, &ServerModel::webOnChanged, this, &WebAccessPanel::showState);
    connect(&model_, &ServerModel::codeChanged, this, &WebAccessPanel::showState);
    connect(&model_, &ServerModel::runningChanged, this, &WebAccessPanel::showState);
    // New addresses need the picker refilled first; the other signals just need the state shown
    // again, and showAddresses() ends with that.
    connect(&model_, &ServerModel::addressesChanged, this, &WebAccessPanel::showAddresses);
    showAddresses();
}

void WebAccessPanel::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    showState();
}

void WebAccessPanel::showAddresses() {
    // The address the user picked stays picked while it is still there.
    const QString chosen = picker_->currentText();
    {
        // Clearing and refilling would otherwise run showState() for intermediate selections, with
        // a link for an address the user did not pick.
        const QSignalBlocker quiet(picker_);
        picker_->clear();
        for (const NetworkAddress& address : model_.addresses()) picker_->addItem(address.address);
        const int again = picker_->findText(chosen);
        // Falls back to the first address when the old one is gone. With no addresses the current
        // text is empty, which hides the panel.
        picker_->setCurrentIndex(again >= 0 ? again : 0);
    }
    // Called by hand because the picker's signal was blocked above.
    showState();
}

void WebAccessPanel::showState() {
    const QString address = picker_->currentText();
    // Needs all three: access switched on, a running server and an address to link to.
    const bool shown = model_.webOn() && model_.running() && !address.isEmpty();
    setVisible(shown);
    qr_->setVisible(!compact_);
    picker_->setVisible(picker_->count() > 1);
    // Left empty while hidden, so the label and the QR code do not keep an old link. The label
    // cuts the text at the '#'; a link without one is shown whole.
    const QString link = shown ? model_.pageLink(address) : QString();
    // The address bar shows the page without the code, which the page drops anyway.
    link_->setText(link.left(link.indexOf(QLatin1Char('#'))));
    // By name too, which outlives a new address; the code keeps the number, which every phone's
    // browser resolves.
    const QString named = shown ? model_.namedPageLink() : QString();
    named_->setText(named);
    named_->setVisible(!named.isEmpty());
    // Gets the whole link, including the part after the '#'.
    qr_->setText(link);
}
