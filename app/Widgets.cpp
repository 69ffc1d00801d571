/*
 * Holds the small helpers and custom item views that the window's parts are built from. The
 * helpers in the namespace make colours, labels, buttons and layouts; the delegates and labels
 * below use them, so secondary text is mixed the same way throughout. The transfer delegates read
 * TransfersModel through its custom roles and draw an arrow or a progress bar, leaving the rest of
 * the cell to Qt's style. The log's time column and its copied text use the same clock format.
 */
#include "Widgets.hpp"

#include "ServerModel.hpp"
#include "Text.hpp"
#include "Transfers.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace widgets {

// Three parts text to two parts background, so it works on light and dark alike: white on black
// gives a grey of 0.6, black on white one of 0.4.
QColor secondaryColor(const QColor& text, const QColor& background) {
    return QColor::fromRgbF((text.redF() * 3 + background.redF() * 2) / 5,
                            (text.greenF() * 3 + background.greenF() * 2) / 5,
                            (text.blueF() * 3 + background.blueF() * 2) / 5);
}

QColor errorColor(const QColor& background) {
    // A light red on dark backgrounds and a dark red on light ones, split at half lightness.
    return background.lightnessF() < 0.5 ? QColor(0xff, 0x80, 0x7a) : QColor(0xc0, 0x1c, 0x18);
}

// The WCAG contrast ratio, from 1 for equal colours to 21 for black and white: (1 + 0.05) / (0 +
// 0.05). The order of the arguments does not matter.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            // Undoes the sRGB curve, since luminance has to be summed from linear light.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void makeSecondary(QWidget* widget) {
    // Starts from the widget's present palette, so call it once per widget: a second call would
    // mix the already faded colour again and fade the text further.
    QPalette palette = widget->palette();
    const QColor secondary =
        secondaryColor(palette.color(QPalette::WindowText), palette.color(QPalette::Window));
    palette.setColor(QPalette::WindowText, secondary);
    palette.setColor(QPalette::Text, secondary);
    widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    // Set before the text, so a name that looks like HTML is shown as typed and not rendered.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (name) label->setObjectName(QLatin1String(name));
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, const char* name) {
    QLabel* label = plainLabel(text, parent, name);
    makeSecondary(label);
    return label;
}

void makeSelectable(QLabel* label) {
    // Keyboard selection is included so that the text can be copied without a mouse.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

QPushButton* button(const QString& text, QWidget* parent, const char* name,
                    const QString& accessible) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    QString spoken = accessible;
    // The '&' marks the shortcut letter and is not part of the words, so "&Stop" is announced as
    // "Stop".
    if (spoken.isEmpty()) spoken = QString(text).remove(u'&');
    b->setAccessibleName(spoken);
    return b;
}

QPushButton* linkButton(const QString& text, QWidget* parent, const char* name,
                        const QString& accessible) {
    QPushButton* b = button(text, parent, name, accessible);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0 2px; color: palette(link); }"
                       "QPushButton:hover { text-decoration: underline; }"));
    return b;
}

void acknowledge(QPushButton* button, const QString& done) {
    // The button keeps its width, so the row does not jump while it says so.
    const QString text = button->property("restText").isValid()
                             ? button->property("restText").toString()
                             : button->text();
    button->setProperty("restText", text);
    // Measured while the old text is still set; the minimum can grow here but not shrink.
    button->setMinimumWidth(std::max(button->minimumWidth(), button->sizeHint().width()));
    button->setText(done);
    // The button is passed as the timer's context, so the callback is dropped if the button is
    // destroyed within the 1.5 seconds.
    QTimer::singleShot(1500, button, [button, text] { button->setText(text); });
}

QFont monospaced(qreal scale) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The face is the system's fixed one, but the size follows the application font, so a scale of
    // 1.0 matches the surrounding text.
    font.setPointSizeF(QApplication::font().pointSizeF() * scale);
    return font;
}

QHBoxLayout* row(QWidget* parent, int spacing) {
    // With a parent the layout is installed on that widget; with null it is free to be added to
    // another layout, which is what column(int) uses.
    auto* layout = new QHBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(QWidget* parent, int spacing) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(int spacing) {
    return column(nullptr, spacing);
}

}  // namespace widgets

// --- ElidedLabel ---

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Take whatever width the row leaves; the text adapts instead of widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    // The whole text is kept apart from the label's own, which may be shortened; refit() starts
    // from this copy, so widening brings the letters back.
    fullText_ = text;
    setToolTip(visibleControls(text));
    refit();
}

QSize ElidedLabel::minimumSizeHint() const {
    // Small enough for a row to squeeze the label down to about one letter either side of the
    // ellipsis.
    return {fontMetrics().horizontalAdvance(QStringLiteral("M…M")),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit() {
    const QString shown =
        fontMetrics().elidedText(fullText_, Qt::ElideMiddle, contentsRect().width());
    // Setting a label's text can start a new layout pass and so another resize; skipping an
    // unchanged text keeps that from repeating.
    if (shown != text()) setText(shown);
}

// --- delegates ---

QString TimeDelegate::displayText(const QVariant& value, const QLocale&) const {
    return value.toDateTime().toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

void TimeDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    // The base class comes first, because it fills the option from the model and would overwrite a
    // font or colour set earlier.
    QStyledItemDelegate::initStyleOption(option, index);
    option->font = widgets::monospaced(1.0);
    // The option carries its metrics separately from its font, so they must be replaced together
    // or the text is measured with the old font.
    option->fontMetrics = QFontMetrics(option->font);
    option->palette.setColor(QPalette::Text,
                             widgets::secondaryColor(option->palette.color(QPalette::Text),
                                                     option->palette.color(QPalette::Base)));
}

namespace {
// An arrow drawn from the font, in the text colour of the palette it will sit on.
QIcon arrowIcon(bool upload, const QStyleOptionViewItem& option) {
    const int side = option.fontMetrics.height();
    // The pixmap is made in device pixels and marked with the ratio, so it stays sharp on dense
    // screens: a side of 16 at ratio 2 is 32 pixels, still drawn as 16.
    const qreal ratio = option.widget ? option.widget->devicePixelRatioF() : 1.0;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setFont(option.font);
    painter.setPen(option.palette.color(QPalette::Text));
    // Seen from the computer: an upload comes in and points down, a download goes out and points
    // up.
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter,
                     upload ? QStringLiteral("\u2193") : QStringLiteral("\u2191"));
    return QIcon(pixmap);
}
}  // namespace

void TransferNameDelegate::initStyleOption(QStyleOptionViewItem* option,
                                           const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideMiddle;
    // Styles leave room for an icon and draw it just when this flag is set, and the model supplies
    // no decoration of its own.
    option->features |= QStyleOptionViewItem::HasDecoration;
    // Made after the base class has set the font and palette, which the arrow is drawn with.
    option->icon = arrowIcon(index.data(TransfersModel::uploadRole).toBool(), *option);
    option->decorationSize = QSize(option->fontMetrics.height(), option->fontMetrics.height());
}

int ProgressDelegate::preferredWidth(const QFontMetrics& metrics) {
    // A 64 pixel bar, a 6 pixel gap, the widest text and 4 pixels of margin on both sides; keep it
    // in step with the numbers in paint().
    return 64 + 6 + metrics.horizontalAdvance(QStringLiteral("100%")) + 8;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    // Ended rows have words such as "Received" in this column and are painted as ordinary text.
    if (index.data(TransfersModel::stateRole).toInt() !=
        static_cast<int>(TransferRow::State::inFlight)) {
        return QStyledItemDelegate::paint(painter, option, index);
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    // The text is removed from this copy so the style paints the background without it; the
    // percentage is drawn at the end of this method.
    item.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The row's background and selection first, as for any other cell.
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const QString percent = index.data().toString();
    // Room is kept for the widest value, so bars in different rows have the same length and do not
    // shift as digits are added.
    const int textWidth = option.fontMetrics.horizontalAdvance(QStringLiteral("100%"));
    const QRect inner = option.rect.adjusted(4, 0, -4, 0);
    QStyleOptionProgressBar bar;
    // With text 32 pixels wide, a cell of 110 has 102 inside the margins and gives a bar of 102 -
    // 32 - 6 = 64. The lower limits keep the bar from vanishing or turning negative in a tiny
    // cell.
    bar.rect = QRect(inner.left(), inner.top() + 4, std::max(8, inner.width() - textWidth - 6),
                     std::max(4, inner.height() - 8));
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = index.data(TransfersModel::percentRole).toInt();
    bar.textVisible = false;
    bar.state = option.state | QStyle::State_Horizontal;
    // Drawn here rather than by the style: some styles draw the groove in the view's own base
    // colour, which leaves no groove at all on a dark palette.
    const QColor text = option.palette.color(QPalette::Text);
    const QColor base = option.palette.color(QPalette::Base);
    // Blends text into base by `share`: 0 is the base colour and 1 the text colour, so the groove
    // stands out on light and dark palettes.
    const auto mix = [&](double share) {
        return QColor::fromRgbF(text.redF() * share + base.redF() * (1 - share),
                                text.greenF() * share + base.greenF() * (1 - share),
                                text.blueF() * share + base.blueF() * (1 - share));
    };
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel, so the one-pixel outline falls on pixel centres and is not blurred
    // by antialiasing.
    const QRectF groove = QRectF(bar.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->setPen(mix(0.45));
    painter->setBrush(mix(0.12));
    painter->drawRoundedRect(groove, 2, 2);
    // At 0 there would be no width to fill, so just the empty groove is left.
    if (bar.progress > 0) {
        QRectF chunk = groove.adjusted(1, 1, -1, -1);
        // The share is taken of the space inside the groove's outline, so 100 fills it without
        // covering the outline.
        chunk.setWidth(chunk.width() * bar.progress / 100.0);
        painter->setPen(Qt::NoPen);
        painter->setBrush(option.palette.color(QPalette::Highlight));
        painter->drawRoundedRect(chunk, 1.5, 1.5);
    }
    painter->restore();

    const QRect textRect(bar.rect.right() + 6, inner.top(), textWidth, inner.height());
    painter->save();
    // A selected row has the highlight behind it, where the normal text colour might not be
    // readable.
    painter->setPen(option.palette.color(
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, percent);
    painter->restore();
}

// --- LogView ---

void LogView::keyPressEvent(QKeyEvent* event) {
    // Keys other than the platform's copy shortcut keep the tree view's usual behaviour.
    if (event != QKeySequence::Copy) return QTreeView::keyPressEvent(event);
    // Returns one index per fully selected row, in the time column, so a row is not copied once
    // for each of its cells.
    QModelIndexList rows = selectionModel()->selectedRows(LogModel::timeColumn);
    // The selection comes in the order it was made; sorting puts the lines in the order shown on
    // screen.
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (const QModelIndex& index : rows) {
        const QModelIndex text = index.siblingAtColumn(LogModel::textColumn);
        lines << index.data().toDateTime().toLocalTime().toString(QStringLiteral("HH:mm:ss")) +
                     QStringLiteral("  ") + text.data().toString();
    }
    // With nothing selected, the clipboard keeps what it already had.
    if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(u'\n'));
}
