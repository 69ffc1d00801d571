/*
 * Turns a stream of progress reports into a table, one row per transfer id, with the newest row on
 * top. A report goes through apply(), which finds or creates the row, updates its bytes, average
 * speed and state, tells the views, and then trims old ended rows. Views read the result back
 * through data(), where custom roles carry raw values for delegates and the display roles carry
 * finished text. Structural changes to the row list are wrapped in the begin/end calls that Qt
 * models require, so attached views stay in step.
 */
#include "Transfers.hpp"

#include "Text.hpp"

#include <QDir>

using Progress = transfercore::ServerEvent::Progress;

QString TransferRow::phoneText() const {
    return phone.isEmpty() ? peer : phone;
}

QString TransferRow::phoneDetail() const {
    return phone.isEmpty() ? peer : QStringLiteral("%1 (%2)").arg(phone, peer);
}

std::optional<std::int64_t> TransferRow::secondsLeft() const {
    // A zero speed would divide by zero and a negative one would give a negative time, so both
    // count as unknown.
    if (state != State::inFlight || !speed || *speed <= 0) return std::nullopt;
    // Adding 0.5 before the cast rounds to the nearest second: 1000 bytes left at 300 a second is
    // 3.33, shown as 3.
    return static_cast<std::int64_t>(static_cast<double>(total - bytes) / *speed + 0.5);
}

int TransfersModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells in a table have no children; returning the row count
    // there would make the model look like a tree.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TransfersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

QVariant TransfersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case nameColumn:
            return QStringLiteral("File");
        case phoneColumn:
            return QStringLiteral("Phone");
        case progressColumn:
            return QStringLiteral("Progress");
        case speedColumn:
            return QStringLiteral("Speed");
        case leftColumn:
            return QStringLiteral("Time Left");
    }
    return {};
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const TransferRow& row = rows_[index.row()];
    // The custom roles are answered before the column is looked at, so a delegate can ask for them
    // on whichever cell it paints.
    if (role == stateRole) return static_cast<int>(row.state);
    if (role == savedPathRole) return row.savedPath;
    if (role == uploadRole) return row.upload;
    // Multiplying before dividing keeps the integer result useful: 1 of 3 bytes gives 33, not 0. A
    // total of zero avoids the division and reads as 100 once bytes have arrived, otherwise 0.
    const int percent =
        row.total > 0 ? static_cast<int>(row.bytes * 100 / row.total) : (row.bytes > 0 ? 100 : 0);
    if (role == percentRole) return percent;
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole) {
        return {};
    }
    const bool tip = role == Qt::ToolTipRole;
    switch (index.column()) {
        case nameColumn:
            // The direction is drawn beside the name, never inside the text that gets elided.
            if (!tip) return visibleControls(row.name);
            return (row.upload ? QStringLiteral("From the phone: ")
                               : QStringLiteral("To the phone: ")) +
                   visibleControls(row.name);
        case phoneColumn:
            return visibleControls(tip ? row.phoneDetail() : row.phoneText());
        case progressColumn:
            switch (row.state) {
                case TransferRow::State::done:
                    return row.upload ? QStringLiteral("Received") : QStringLiteral("Sent");
                case TransferRow::State::failed:
                    return QStringLiteral("Failed");
                case TransferRow::State::stopped:
                    return QStringLiteral("Stopped");
                case TransferRow::State::inFlight:
                    if (!tip) return QStringLiteral("%1%").arg(percent);
                    return QStringLiteral("%1% of %2")
                        .arg(percent)
                        .arg(QString::fromStdString(transfercore::formatBytes(row.total)));
            }
            return {};
        case speedColumn:
            return row.state == TransferRow::State::inFlight && row.speed ? speedText(*row.speed)
                                                                          : QString();
        case leftColumn: {
            const auto left = row.secondsLeft();
            return left ? durationText(*left) : QString();
        }
    }
    return {};
}

// Linear search by the server's id; -1 means there is no such row, which apply() takes as the cue
// to create one.
int TransfersModel::find(const QString& transfer) const {
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_[i].transfer == transfer) return i;
    }
    return -1;
}

// The rows stay in place with their last byte counts; just the state changes, so they now count as
// ended for clearEnded() and the limit.
void TransfersModel::stopInFlight() {
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_[i].state != TransferRow::State::inFlight) continue;
        rows_[i].state = TransferRow::State::stopped;
        emit dataChanged(index(i, 0), index(i, columnCount_ - 1));
    }
}

int TransfersModel::inFlight() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const TransferRow& r) {
        return r.state == TransferRow::State::inFlight;
    }));
}

void TransfersModel::apply(const Progress& progress, std::int64_t nowMs,
                           const QString& uploadFolder) {
    const QString transfer = QString::fromStdString(progress.transfer);
    int at = find(transfer);
    // A row that ended and comes back (a resumed upload, an id reused) starts over.
    if (at >= 0 && rows_[at].state != TransferRow::State::inFlight) {
        beginRemoveRows({}, at, at);
        rows_.removeAt(at);
        endRemoveRows();
        at = -1;
    }
    const bool download = progress.direction == Progress::Direction::download;
    if (at < 0) {
        TransferRow row;
        row.transfer = transfer;
        row.upload = !download;
        row.peer = QString::fromStdString(progress.peer);
        // Bytes already there at the first report are left out of the speed, so a transfer that
        // starts part way does not look faster than it is.
        row.startBytes = progress.bytes;
        row.startMs = nowMs;
        // New rows go in at the top, which is the order dropOldEnded() relies on to tell old from
        // new.
        beginInsertRows({}, 0, 0);
        rows_.prepend(row);
        endInsertRows();
        at = 0;
    }
    // Taken after the removal and insertion above, since changing the list can invalidate
    // references into it.
    TransferRow& row = rows_[at];
    row.name = QString::fromStdString(progress.name);
    row.phone = QString::fromStdString(progress.device);
    row.bytes = progress.bytes;
    row.total = progress.total;
    // The first report has no elapsed time, so the speed stays unset. Afterwards it is the average
    // since the row appeared: from 1000 to 501000 bytes in 1000 ms gives 500000 bytes a second.
    if (nowMs > row.startMs) {
        row.speed = static_cast<double>(row.bytes - row.startBytes) * 1000.0 /
                    static_cast<double>(nowMs - row.startMs);
    }
    if (progress.stage == Progress::Stage::interrupted) row.state = TransferRow::State::failed;
    // The path is built from the name in this same report, assigned above, and is left empty for
    // downloads or without a folder.
    if (progress.stage == Progress::Stage::done) {
        row.state = TransferRow::State::done;
        if (row.upload && !uploadFolder.isEmpty())
            row.savedPath = QDir(uploadFolder).filePath(row.name);
    }
    // Announced before trimming, because dropOldEnded() may shift this row or remove it, after
    // which `at` and `row` must not be used.
    emit dataChanged(index(at, 0), index(at, columnCount_ - 1));
    dropOldEnded();
}

void TransfersModel::clearEnded() {
    // Walks from the end so that a removal does not shift the rows still to be checked.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
        if (rows_[i].state == TransferRow::State::inFlight) continue;
        beginRemoveRows({}, i, i);
        rows_.removeAt(i);
        endRemoveRows();
    }
}

void TransfersModel::dropOldEnded() {
    int ended = 0;
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_[i].state == TransferRow::State::inFlight) continue;
        // Counting runs from the newest row down, so the 51st ended row and those below it go;
        // rows in flight are not counted.
        if (++ended > keptEnded) {
            beginRemoveRows({}, i, i);
            rows_.removeAt(i);
            endRemoveRows();
            // The next row has moved into this position, so the index steps back to avoid skipping
            // it.
            --i;
        }
    }
}

QString TransfersModel::speedText(double bytesPerSecond) {
    return QString::fromStdString(
               transfercore::formatBytes(static_cast<std::int64_t>(bytesPerSecond))) +
           QStringLiteral("/s");
}

QString TransfersModel::durationText(std::int64_t seconds) {
    // Minutes wrap at 60 because hours are shown apart: 3723 seconds gives 1, 2 and 3, shown as
    // 1:02:03, while 37 gives 0:37.
    const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QChar(u'0'))
            .arg(s, 2, 10, QChar(u'0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QChar(u'0'));
}
