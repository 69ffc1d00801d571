// The transfers the window lists beside the activity log: one row per download or upload, fed by
// the server's progress reports. Ended rows (sent, received or failed) stay until cleared, the
// oldest beyond a limit going first; a finished upload can be shown in the file manager.
#pragma once

#include "transfercore/ServerEvent.hpp"

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

struct TransferRow {
    enum class State { inFlight, done, failed, stopped };

    QString transfer;  // the server's id for it
    bool upload = false;
    QString name;   // the logical path, or the upload's file name (the saved one once done)
    QString phone;  // the phone's name, or empty when the server did not know the token
    QString peer;   // its address
    std::int64_t bytes = 0;
    std::int64_t total = 0;
    State state = State::inFlight;
    QString savedPath;  // a finished upload's file; empty otherwise

    // Bytes a second since the row appeared; nothing before there is time to tell.
    std::optional<double> speed;
    std::int64_t startBytes = 0;
    std::int64_t startMs = 0;

    // The phone's name, or its address when the server did not know the phone.
    QString phoneText() const;
    // "Q10 (10.0.0.5)", or the address alone without a name: for the tool tip.
    QString phoneDetail() const;
    // Whole seconds until the end at the current speed; nothing when it cannot be told.
    std::optional<std::int64_t> secondsLeft() const;
};

class TransfersModel final : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { nameColumn, phoneColumn, progressColumn, speedColumn, leftColumn, columnCount_ };
    // The progress column's percentage (0 to 100) for a delegate that draws a bar.
    enum Role { percentRole = Qt::UserRole + 1, stateRole, savedPathRole, uploadRole };
    // Finished and failed rows kept at most; the oldest go first.
    static constexpr int keptEnded = 50;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Applies one report; `nowMs` is a monotonic time in milliseconds (the speed is measured
    // by it). `uploadFolder` is where a finished upload was saved.
    void apply(const transfercore::ServerEvent::Progress& progress, std::int64_t nowMs,
               const QString& uploadFolder = {});

    const QList<TransferRow>& rows() const { return rows_; }
    int inFlight() const;
    int ended() const { return static_cast<int>(rows_.size()) - inFlight(); }
    // Ends every row still in flight as "Stopped": its server is gone, and reports a stopped
    // server still sends are not shown.
    void stopInFlight();
    // Removes every row that is no longer in flight.
    void clearEnded();

    // "12 MB/s", "0:37", "1:02:03".
    static QString speedText(double bytesPerSecond);
    static QString durationText(std::int64_t seconds);

  private:
    int find(const QString& transfer) const;
    void dropOldEnded();

    QList<TransferRow> rows_;  // newest first
};
