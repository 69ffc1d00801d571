#include "PhonesPanel.hpp"

#include "Dialogs.hpp"
#include "ServerModel.hpp"
#include "Text.hpp"
#include "Widgets.hpp"

#include <QHBoxLayout>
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
    showPaired();
    showPhones();
}

void PhonesPanel::showPaired() {
    pairedLabel_->setText(pairedText(model_.pairedCount()));
    forgetButton_->setVisible(model_.pairedCount() >= 1);
}

QWidget* PhonesPanel::makeRow(const PairedPhone& phone, QWidget*& previous) {
    auto* rowWidget = new QWidget(list_);
    rowWidget->setObjectName(QStringLiteral("phoneRow"));
    rowWidget->setProperty("token", phone.token);
    QHBoxLayout* line = row(rowWidget, 10);
    const QString name = visibleControls(phone.device);
    line->addWidget(plainLabel(name, rowWidget, "phoneName"));
    line->addWidget(secondaryLabel(
        QStringLiteral("paired %1")
            .arg(QLocale().toString(phone.paired.toLocalTime(), QLocale::ShortFormat)),
        rowWidget, "phoneDate"));
    line->addStretch(1);
    QPushButton* rename = linkButton(QStringLiteral("Rename"), rowWidget, "renamePhoneButton",
                                     QStringLiteral("Rename %1").arg(name));
    QPushButton* forget = linkButton(QStringLiteral("Forget"), rowWidget, "forgetPhoneButton",
                                     QStringLiteral("Forget %1").arg(name));
    const QString token = phone.token;
    const QString device = phone.device;
    connect(rename, &QPushButton::clicked, this, [this, token, device] {
        if (const std::optional<QString> name = dialogs_.askPhoneName(device))
            model_.renamePhone(token, *name);
    });
    connect(forget, &QPushButton::clicked, this, [this, token] { model_.forgetPhone(token); });
    line->addWidget(rename);
    line->addWidget(forget);
    // Rows made now would come last in the Tab order; they follow Forget Phones… instead.
    for (QWidget* next : {static_cast<QWidget*>(rename), static_cast<QWidget*>(forget)}) {
        setTabOrder(previous, next);
        previous = next;
    }
    return rowWidget;
}

void PhonesPanel::showPhones() {
    QLayout* layout = list_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* previous = forgetButton_;
    for (const PairedPhone& phone : model_.phones()) layout->addWidget(makeRow(phone, previous));
    showList();
}

void PhonesPanel::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    unfolded_ = false;
    showList();
}

void PhonesPanel::showList() {
    const int count = static_cast<int>(model_.phones().size());
    const bool shown = count > 0 && (!compact_ || unfolded_);
    toggle_->setVisible(compact_ && count > 0);
    toggle_->setText(shown ? QStringLiteral("Hide") : QStringLiteral("Show"));
    list_->setVisible(shown);
    scroller_->setVisible(shown);
    // As tall as its rows, up to rowsShown of them.
    const int rowHeight = count > 0 ? list_->layout()->itemAt(0)->sizeHint().height() : 0;
    scroller_->setFixedHeight(std::min(count, rowsShown) * rowHeight + (count > rowsShown ? 2 : 0));
}
