// The transfers list: rows appear with a transfer, advance with its reports, end as the transfer
// did and stay until cleared.
#include "Transfers.hpp"

#include <QtTest>

using Progress = transfercore::ServerEvent::Progress;
using Stage = Progress::Stage;
using Direction = Progress::Direction;

namespace {
Progress report(const char* transfer, Direction direction, const char* name, std::int64_t bytes,
                Stage stage, const char* device = "Q10") {
    return {transfer, direction, name, "10.0.0.5", device, bytes, 1000000, stage};
}

QString cell(const TransfersModel& model, int row, int column) {
    return model.data(model.index(row, column)).toString();
}
}  // namespace

class TransfersTest : public QObject {
    Q_OBJECT

  private slots:
    void rowsAppearAdvanceAndEndAsTheTransferDid() {
        TransfersModel model;
        model.apply(report("download-1", Direction::download, "Photos/a.jpg", 0, Stage::started),
                    1000);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.inFlight(), 1);
        // The name alone (the arrow is drawn apart), the phone's name without its address; the
        // tool tips say the rest.
        QCOMPARE(cell(model, 0, TransfersModel::nameColumn), "Photos/a.jpg");
        QCOMPARE(cell(model, 0, TransfersModel::phoneColumn), "Q10");
        QCOMPARE(cell(model, 0, TransfersModel::progressColumn), "0%");
        const auto tip = [&](int column) {
            return model.data(model.index(0, column), Qt::ToolTipRole).toString();
        };
        QCOMPARE(tip(TransfersModel::nameColumn), "To the phone: Photos/a.jpg");
        QCOMPARE(tip(TransfersModel::phoneColumn), "Q10 (10.0.0.5)");
        QCOMPARE(tip(TransfersModel::progressColumn), "0% of 1 MB");
        QCOMPARE(cell(model, 0, TransfersModel::speedColumn), "");

        // Half a megabyte in half a second: 1 MB/s, half a second to go.
        model.apply(
            report("download-1", Direction::download, "Photos/a.jpg", 500000, Stage::moving), 1500);
        QCOMPARE(
            model.data(model.index(0, TransfersModel::progressColumn), TransfersModel::percentRole),
            50);
        QCOMPARE(cell(model, 0, TransfersModel::speedColumn), "1 MB/s");
        QCOMPARE(cell(model, 0, TransfersModel::leftColumn), "0:01");

        // An upload from a phone the server did not know, newest first.
        model.apply(report("upload-ab", Direction::upload, "clip.mov", 0, Stage::started, ""),
                    1600);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(cell(model, 0, TransfersModel::nameColumn), "clip.mov");
        QCOMPARE(model.data(model.index(0, 0), TransfersModel::uploadRole).toBool(), true);
        QCOMPARE(cell(model, 0, TransfersModel::phoneColumn), "10.0.0.5");

        // Finished downloads and uploads alike stay; the upload under its saved name.
        model.apply(report("download-1", Direction::download, "Photos/a.jpg", 1000000, Stage::done),
                    2000);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(cell(model, 1, TransfersModel::progressColumn), "Sent");
        model.apply(report("upload-ab", Direction::upload, "clip (1).mov", 1000000, Stage::done),
                    3000, "/home/me/Received");
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.inFlight(), 0);
        QCOMPARE(cell(model, 0, TransfersModel::progressColumn), "Received");
        QCOMPARE(cell(model, 0, TransfersModel::nameColumn), "clip (1).mov");
        QCOMPARE(model.data(model.index(0, 0), TransfersModel::savedPathRole).toString(),
                 "/home/me/Received/clip (1).mov");
        QCOMPARE(cell(model, 0, TransfersModel::speedColumn), "");
        QCOMPARE(model.ended(), 2);

        // Clearing takes every ended row and nothing in flight.
        model.apply(report("download-2", Direction::download, "b.jpg", 0, Stage::started), 4000);
        model.clearEnded();
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.inFlight(), 1);
        QCOMPARE(cell(model, 0, TransfersModel::nameColumn), "b.jpg");
    }

    void failedTransfersSayItAndAResumedUploadStartsOver() {
        TransfersModel model;
        model.apply(report("upload-cd", Direction::upload, "b.jpg", 0, Stage::started), 0);
        model.apply(report("upload-cd", Direction::upload, "b.jpg", 300000, Stage::interrupted),
                    100);
        QCOMPARE(cell(model, 0, TransfersModel::progressColumn), "Failed");
        QCOMPARE(cell(model, 0, TransfersModel::leftColumn), "");
        QCOMPARE(model.inFlight(), 0);

        // The phone resumes the upload: one row again, in flight from where it stood.
        model.apply(report("upload-cd", Direction::upload, "b.jpg", 400000, Stage::moving), 5000);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.inFlight(), 1);
        QCOMPARE(cell(model, 0, TransfersModel::progressColumn), "40%");

        // A download that broke off stays, failed.
        model.apply(report("download-9", Direction::download, "c.bin", 0, Stage::started), 0);
        model.apply(report("download-9", Direction::download, "c.bin", 10, Stage::interrupted), 10);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(cell(model, 0, TransfersModel::progressColumn), "Failed");
    }

    void endedRowsAreKeptWithinALimit() {
        TransfersModel model;
        for (int i = 0; i < TransfersModel::keptEnded + 5; ++i) {
            const std::string id = "upload-" + std::to_string(i);
            model.apply(report(id.c_str(), Direction::upload, "x", 1000000, Stage::done), i, "/r");
        }
        model.apply(report("download-1", Direction::download, "y", 0, Stage::started), 100);
        QCOMPARE(model.rowCount(), TransfersModel::keptEnded + 1);
        QCOMPARE(model.inFlight(), 1);
    }

    void durationsReadAsClockTimes() {
        QCOMPARE(TransfersModel::durationText(0), "0:00");
        QCOMPARE(TransfersModel::durationText(45), "0:45");
        QCOMPARE(TransfersModel::durationText(3723), "1:02:03");
    }
};

QTEST_GUILESS_MAIN(TransfersTest)
#include "TransfersTest.moc"
