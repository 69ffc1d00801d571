/*
 * Mirrors the model's paired phones as rows of widgets and hands clicks back to the model. Rename
 * and Forget do not touch the rows themselves: they call the model, whose signals lead back to
 * showPaired() and showPhones(). showPhones() matches the existing rows to the model's list by
 * token, then showList() settles visibility and height from the phone count, compact_ and
 * unfolded_. Code that changes one of those three has to end in showList(), as the toggle and
 * setCompact() do.
 */
#include "PhonesPanel.hpp"

#include "Dialogs.hpp"
#include "ServerModel.hpp"
#include "Text.hpp"
#include "Widgets.hpp"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace widgets;

PhonesPanel::PhonesPanel(ServerModel& model, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), model_(model), dialogs_(dialogs) {
    setObjectName(QStringLiteral("phonesPanel"));
    QVBoxLayout* layout = column(this, 2);
    auto* header = new QHBoxLayout;
    pairedLabel_ = secondaryLabel({}, this, "pairedLabel");
    header->addWidget(pairedLabel_);
    toggle_ = linkButton(QStringLiteral("Show"), this, "phonesToggle",
                         QStringLiteral("Show or hide the paired phones"));
    connect(toggle_, &QPushButton::clicked, this, [this] {
        // Only the wish is flipped here; showList() decides what it means together with compact_.
        unfolded_ = !unfolded_;
        showList();
    });
    header->addWidget(toggle_);
    header->addStretch(1);
    forgetButton_ = button(QStringLiteral("Forget &Phones…"), this, "forgetButton",
                           QStringLiteral("Forget all paired phones"));
    connect(forgetButton_, &QPushButton::clicked, this, [this] {
        if (dialogs_.confirmForget()) model_.forgetPhones();
    });
    header->addWidget(forgetButton_);
    layout->addLayout(header);
    scroller_ = new QScrollArea(this);
    scroller_->setFrameShape(QFrame::NoFrame);
    // Keeps the scroll area out of the Tab order, so Tab goes from link to link without an extra
    // stop.
    scroller_->setFocusPolicy(Qt::NoFocus);
    scroller_->setWidgetResizable(true);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget(scroller_);
    list_->setObjectName(QStringLiteral("phonesList"));
    column(list_, 0);
    scroller_->setWidget(list_);
    layout->addWidget(scroller_);

    connect(&model_, &ServerModel::pairedCountChanged, this, &PhonesPanel::showPaired);
    connect(&model_, &ServerModel::phonesChanged, this, &PhonesPanel::showPhones);
    // The signals report changes only, so the state the model already has is drawn once by hand.
    showPaired();
    showPhones();
}

void PhonesPanel::showPaired() {
    pairedLabel_->setText(pairedText(model_.pairedCount()));
    forgetButton_->setVisible(model_.pairedCount() >= 1);
}

// Builds an empty row whose links are tied to the token for good; the texts come from fillRow(),
// which also runs on every later refresh.
QWidget* PhonesPanel::makeRow(const QString& token) {
    auto* rowWidget = new QWidget(list_);
    rowWidget->setObjectName(QStringLiteral("phoneRow"));
    // showPhones() reads this back to find the row that belongs to a phone.
    rowWidget->setProperty("token", token);
    QHBoxLayout* line = row(rowWidget, 10);
    line->addWidget(plainLabel({}, rowWidget, "phoneName"));
    line->addWidget(secondaryLabel({}, rowWidget, "phoneDate"));
    line->addStretch(1);
    QPushButton* rename = linkButton(QStringLiteral("Rename"), rowWidget, "renamePhoneButton", {});
    QPushButton* forget = linkButton(QStringLiteral("Forget"), rowWidget, "forgetPhoneButton", {});
    // The row outlives renames, so the name is looked up when the link is used.
    connect(rename, &QPushButton::clicked, this, [this, token] {
        for (const PairedPhone& phone : model_.phones()) {
            if (phone.token != token) continue;
            if (const std::optional<QString> name = dialogs_.askPhoneName(phone.device))
                model_.renamePhone(token, *name);
            // Renaming makes the model replace its phone list, so the loop ends here instead of
            // stepping on. If the phone vanished before the click, no entry matches and no dialog
            // opens.
            return;
        }
    });
    // A single phone is forgotten without a question; only the button for all of them asks first.
    connect(forget, &QPushButton::clicked, this, [this, token] { model_.forgetPhone(token); });
    line->addWidget(rename);
    line->addWidget(forget);
    return rowWidget;
}

void PhonesPanel::fillRow(QWidget* rowWidget, const PairedPhone& phone) {
    const QString name = visibleControls(phone.device);
    rowWidget->findChild<QLabel*>(QStringLiteral("phoneName"))->setText(name);
    rowWidget->findChild<QLabel*>(QStringLiteral("phoneDate"))
        ->setText(QStringLiteral("paired %1")
                      .arg(QLocale().toString(phone.paired.toLocalTime(), QLocale::ShortFormat)));
    // The links read the same in every row, so the phone's name goes into the accessible name to
    // tell them apart.
    rowWidget->findChild<QPushButton*>(QStringLiteral("renamePhoneButton"))
        ->setAccessibleName(QStringLiteral("Rename %1").arg(name));
    rowWidget->findChild<QPushButton*>(QStringLiteral("forgetPhoneButton"))
        ->setAccessibleName(QStringLiteral("Forget %1").arg(name));
}

void PhonesPanel::showPhones() {
    // Rows are kept and refilled rather than rebuilt: a widget made while the window is open
    // stays hidden until shown, and a row being dropped may hold the link that was just clicked.
    QHash<QString, QWidget*> old;
    // The old rows are indexed by token, so a phone keeps its row even when its place in the list
    // changes.
    for (QWidget* rowWidget : std::as_const(rows_))
        old.insert(rowWidget->property("token").toString(), rowWidget);
    rows_.clear();
    // Deleting a layout item leaves its widget alive, so this empties the layout while the rows
    // wait in old to be added again in the model's order.
    QLayout* layout = list_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) delete item;
    QWidget* previous = forgetButton_;
    for (const PairedPhone& phone : model_.phones()) {
        // take() also removes the entry, so what is left in old after the loop are the rows of
        // phones that are gone.
        QWidget* rowWidget = old.take(phone.token);
        if (!rowWidget) rowWidget = makeRow(phone.token);
        fillRow(rowWidget, phone);
        layout->addWidget(rowWidget);
        rowWidget->show();
        rows_ << rowWidget;
        // Rows made now would come last in the Tab order; they follow Forget Phones… instead.
        for (const char* name : {"renamePhoneButton", "forgetPhoneButton"}) {
            QWidget* next = rowWidget->findChild<QWidget*>(QLatin1String(name));
            setTabOrder(previous, next);
            previous = next;
        }
    }
    for (QWidget* gone : std::as_const(old)) {
        gone->hide();
        gone->setParent(nullptr);
        // Deletion waits for the event loop because this may run inside the clicked signal of a
        // link in this very row.
        gone->deleteLater();
    }
    showList();
}

void PhonesPanel::setCompact(bool compact) {
    // A repeated call with the same value must not fold a list the user has just unfolded.
    if (compact == compact_) return;
    compact_ = compact;
    unfolded_ = false;
    showList();
}

void PhonesPanel::showList() {
    const int count = static_cast<int>(model_.phones().size());
    // With phones present, the list is hidden only when compact and not unfolded. With none, both
    // the list and its toggle disappear.
    const bool shown = count > 0 && (!compact_ || unfolded_);
    toggle_->setVisible(compact_ && count > 0);
    toggle_->setText(shown ? QStringLiteral("Hide") : QStringLiteral("Show"));
    list_->setVisible(shown);
    scroller_->setVisible(shown);
    // As tall as its rows, up to rowsShown of them.
    // From the row itself: its layout item reports nothing while the row is not yet shown.
    const int rowHeight = rows_.isEmpty() ? 0 : rows_.first()->sizeHint().height();
    // With rows 30 high, 3 phones give 90, while 7 phones give 4 * 30 + 2 = 122 and the rest
    // scrolls. With no phones the height is 0.
    scroller_->setFixedHeight(std::min(count, rowsShown) * rowHeight + (count > rowsShown ? 2 : 0));
}
