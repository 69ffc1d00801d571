// The window's building blocks: the label and button factories every panel uses (so every name
// from the phone or the disk shows as plain text), a label that elides in the middle, and the
// item delegates of the activity log and the transfers list.
#pragma once

#include <QLabel>
#include <QString>
#include <QStyledItemDelegate>
#include <QTreeView>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace widgets {

// The platform's "secondary" text colour has no Qt role; 3:2 between text and background reads
// as secondary in light and dark palettes alike.
QColor secondaryColor(const QColor& text, const QColor& background);
void makeSecondary(QWidget* widget);
// Red for error text that keeps its contrast on `background`: a darker red on a light window,
// a lighter one on a dark window.
QColor errorColor(const QColor& background);
// WCAG's contrast ratio of two colours, from 1 to 21.
double contrast(const QColor& a, const QColor& b);

// Every label shows text as plain text: paths, device and file names come from the disk or the
// phone, and must never be read as markup or turn into links.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr);
QLabel* secondaryLabel(const QString& text, QWidget* parent, const char* name = nullptr);
void makeSelectable(QLabel* label);

// `text` may mark its Alt shortcut with "&"; screen readers get the text without it, or
// `accessible` when given.
QPushButton* button(const QString& text, QWidget* parent, const char* name,
                    const QString& accessible = {});
// A flat button drawn as a link, for actions on one row.
QPushButton* linkButton(const QString& text, QWidget* parent, const char* name,
                        const QString& accessible = {});
// Shows `done` on `button` for a moment, then its own text again.
void acknowledge(QPushButton* button, const QString& done);

QFont monospaced(qreal scale);

// Layouts without margins.
QHBoxLayout* row(QWidget* parent, int spacing);
QVBoxLayout* column(QWidget* parent, int spacing);
QVBoxLayout* column(int spacing);

}  // namespace widgets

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

// The log's time column: "HH:mm:ss" in local time, monospaced and secondary.
class TimeDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale&) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The transfers' name column: an arrow for the direction in front, then the name elided in the
// middle, so both its start and its extension stay readable.
class TransferNameDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The transfers' progress column: while in flight a bar with the percentage beside it (never
// painted over it, where a narrow bar would clip it); the outcome's word after.
class ProgressDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The width the column needs for its bar and "100%".
    static int preferredWidth(const QFontMetrics& metrics);
};

// The log list with Ctrl+C copying the selected lines as "time  text".
class LogView final : public QTreeView {
  public:
    explicit LogView(QWidget* parent) : QTreeView(parent) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};
