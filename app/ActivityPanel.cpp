/*
 * Builds a splitter that holds a log and a table of transfers, both filled directly from models
 * that ServerModel hands out. Rows reach the screen through those models; what the panel adds is
 * the column widths and the enabled state of two buttons. Both are worked out afresh by
 * fitTransferColumns() and showTransferSelection() when a model signal, a splitter move, a
 * selection change or a viewport resize calls for it. Those methods use transfersView_ and the
 * buttons without a null check, so makeTransfers() assigns each pointer before connecting anything
 * that reads it.
 */
#include "ActivityPanel.hpp"

#include "Dialogs.hpp"
#include "ServerModel.hpp"
#include "Widgets.hpp"

#include <QEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

using namespace widgets;

ActivityPanel::ActivityPanel(ServerModel& model, Dialogs& dialogs, QWidget* parent)
    : QSplitter(Qt::Horizontal, parent), model_(model), dialogs_(dialogs) {
    // The transfers sit beside the log: a row per transfer, next to the lines about it.
    setObjectName(QStringLiteral("listsSplitter"));
    setChildrenCollapsible(false);
    // The order of adding fixes the splitter's indices: the log becomes 0 and the transfers 1,
    // which the stretch factors below refer to.
    addWidget(makeActivity());
    addWidget(makeTransfers());
    // File names need more room than log lines, which wrap into their tool tips anyway.
    setStretchFactor(0, 2);
    setStretchFactor(1, 3);
    // Connected once makeTransfers() has set transfersView_, which the slot dereferences.
    connect(this, &QSplitter::splitterMoved, this, &ActivityPanel::fitTransferColumns);
}

// No member keeps the log view: it belongs to the returned widget and follows the log model by
// itself.
QWidget* ActivityPanel::makeActivity() {
    auto* activity = new QWidget(this);
    activity->setObjectName(QStringLiteral("activity"));
    QVBoxLayout* layout = column(activity, 4);
    layout->addWidget(secondaryLabel(QStringLiteral("Activity"), activity));

    auto* view = new LogView(activity);
    view->setObjectName(QStringLiteral("logView"));
    view->setModel(model_.logModel());
    // A view does not take ownership of its delegates, so the view is also given as the delegate's
    // parent.
    view->setItemDelegateForColumn(LogModel::timeColumn, new TimeDelegate(view));
    view->setRootIsDecorated(false);
    view->setHeaderHidden(true);
    // With uniform heights the tree measures one row and reuses the result, which keeps a long log
    // cheap to lay out.
    view->setUniformRowHeights(true);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setMinimumHeight(96);
    view->header()->setStretchLastSection(true);
    view->header()->setSectionResizeMode(LogModel::timeColumn, QHeaderView::ResizeToContents);
    layout->addWidget(view, 1);
    return activity;
}

QTreeView* ActivityPanel::makeTransfersView(QWidget* parent) {
    auto* view = new QTreeView(parent);
    view->setObjectName(QStringLiteral("transfersView"));
    view->setAccessibleName(QStringLiteral("Transfers"));
    view->setModel(model_.transfers());
    view->setItemDelegateForColumn(TransfersModel::nameColumn, new TransferNameDelegate(view));
    view->setItemDelegateForColumn(TransfersModel::progressColumn, new ProgressDelegate(view));
    view->setRootIsDecorated(false);
    view->setUniformRowHeights(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Eliding in the middle keeps both the start of a long file name and its extension readable.
    view->setTextElideMode(Qt::ElideMiddle);
    view->setMinimumHeight(96);
    // Every column is sized to the view by fitTransferColumns(): nothing hides to the right.
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(24);
    // Fixed sections cannot be dragged by the user but still obey resizeSection(), which is how
    // fitTransferColumns() sets them.
    for (int column = 0; column < TransfersModel::columnCount_; ++column)
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    // Replaces the Fixed mode the loop has just given this column, so it must come after the loop.
    header->setSectionResizeMode(TransfersModel::nameColumn, QHeaderView::Stretch);
    return view;
}

QWidget* ActivityPanel::makeTransfers() {
    auto* transfers = new QWidget(this);
    transfers->setObjectName(QStringLiteral("transfers"));
    QVBoxLayout* layout = column(transfers, 4);
    layout->addWidget(secondaryLabel(QStringLiteral("Transfers"), transfers));
    transfersView_ = makeTransfersView(transfers);
    // The filter goes on the viewport because a filter on the view would not see the viewport's
    // own resizes.
    transfersView_->viewport()->installEventFilter(this);
    layout->addWidget(transfersView_, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    clearButton_ = button(QStringLiteral("C&lear"), transfers, "clearTransfersButton",
                          QStringLiteral("Clear the ended transfers"));
    connect(clearButton_, &QPushButton::clicked, model_.transfers(), &TransfersModel::clearEnded);
    actions->addWidget(clearButton_);
    showInFolderButton_ = button(QStringLiteral("Show in F&older"), transfers, "showInFolderButton",
                                 QStringLiteral("Show the received file in its folder"));
    actions->addWidget(showInFolderButton_);
    layout->addLayout(actions);

    // Serves both the button and a double click. With no current row the index is invalid, its
    // data converts to an empty string, and nothing is opened.
    const auto reveal = [this] {
        const QModelIndex current = transfersView_->currentIndex();
        const QString path = current.data(TransfersModel::savedPathRole).toString();
        if (!path.isEmpty()) dialogs_.reveal(path);
    };
    connect(showInFolderButton_, &QPushButton::clicked, this, reveal);
    connect(transfersView_, &QTreeView::doubleClicked, this, reveal);
    // The selection model comes with setModel(), so this must follow makeTransfersView(); setting
    // another model later would drop the connection's source.
    connect(transfersView_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ActivityPanel::showTransferSelection);
    QAbstractItemModel* rows = model_.transfers();
    // These two signals share one signature and fit in one list; dataChanged has other parameters
    // and is connected separately.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(rows, signal, this, &ActivityPanel::showTransferSelection);
    connect(rows, &QAbstractItemModel::dataChanged, this, &ActivityPanel::showTransferSelection);
    connect(rows, &QAbstractItemModel::rowsInserted, this, &ActivityPanel::fitTransferColumns);
    connect(rows, &QAbstractItemModel::dataChanged, this, &ActivityPanel::fitTransferColumns);
    // No signal has arrived yet, so the buttons get their first state here.
    showTransferSelection();
    return transfers;
}

void ActivityPanel::fitTransferColumns() {
    QHeaderView* header = transfersView_->header();
    const QFontMetrics metrics = transfersView_->fontMetrics();
    // The style's margin counts on both sides of a cell: a margin of 2 gives a pad of 2 * 2 + 12 =
    // 16 pixels.
    const int pad = 2 * transfersView_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 12;
    // Titles are measured in the header's font and samples in the view's, as the two can differ;
    // the wider one decides.
    const auto needs = [&](int column, const QString& widest) {
        const QString title = model_.transfers()->headerData(column, Qt::Horizontal).toString();
        return std::max(metrics.horizontalAdvance(widest),
                        header->fontMetrics().horizontalAdvance(title)) +
               pad;
    };
    const int available = transfersView_->viewport()->width();
    // The phone's name gets what it needs up to a quarter of the view.
    int phone = needs(TransfersModel::phoneColumn, QString());
    // Starting from the title's width, every row is measured again on each call, so the column can
    // also shrink after long names are gone.
    for (int row = 0; row < model_.transfers()->rowCount(); ++row) {
        const QModelIndex index = model_.transfers()->index(row, TransfersModel::phoneColumn);
        phone = std::max(phone, metrics.horizontalAdvance(index.data().toString()) + pad);
    }
    // In a view 600 pixels wide the phone column stops at 150, however long the names are.
    phone = std::min(phone, available / 4);
    struct Fixed {
        int column;
        int width;
    };
    // The file name keeps room for a dozen letters; where the view is narrower than that,
    // the time left goes first, then the speed (both are in the tool tips and the log).
    const std::array<Fixed, 3> fixed{{
        {TransfersModel::progressColumn, ProgressDelegate::preferredWidth(metrics)},
        {TransfersModel::speedColumn, needs(TransfersModel::speedColumn, "888 MB/s")},
        {TransfersModel::leftColumn, needs(TransfersModel::leftColumn, "8:88:88")},
    }};
    const int nameRoom = metrics.horizontalAdvance(QLatin1Char('M')) * 12;
    int used = phone;
    for (const Fixed& f : fixed) used += f.width;
    header->resizeSection(TransfersModel::phoneColumn, phone);
    // Walks the array backwards, so its order decides what is given up first. With phone 100,
    // progress 120, speed 80, left 60 and a name room of 120, the total is 480. A view of 460
    // hides the time left (420 now fits); a view of 400 hides the speed as well.
    for (auto f = fixed.rbegin(); f != fixed.rend(); ++f) {
        const bool hide =
            f->column != TransfersModel::progressColumn && used + nameRoom > available;
        if (hide) used -= f->width;
        // Set on every pass, also to false, so a hidden column returns once the view is wide
        // enough.
        header->setSectionHidden(f->column, hide);
        header->resizeSection(f->column, f->width);
    }
}

bool ActivityPanel::eventFilter(QObject* watched, QEvent* event) {
    // The list's own viewport is resized after the splitter and whenever its scroll bar comes
    // or goes: the columns follow that width, not the splitter's.
    if (watched == transfersView_->viewport() && event->type() == QEvent::Resize)
        fitTransferColumns();
    // The resize is only observed, not consumed, so the view still lays itself out.
    return QSplitter::eventFilter(watched, event);
}

void ActivityPanel::showTransferSelection() {
    const QModelIndex current = transfersView_->currentIndex();
    showInFolderButton_->setEnabled(
        current.isValid() && !current.data(TransfersModel::savedPathRole).toString().isEmpty());
    clearButton_->setEnabled(model_.transfers()->ended() > 0);
}
