#pragma once

// Production logs on real files for the tests of the log's rooms (its format, writer and verifier), its
// history and the file ledger: records of each kind as short as the log takes them, and a fresh log file
// per test function and data row.

#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

namespace quorvix::production::testlogs {

inline QJsonObject batchStart(const QString& batch = QStringLiteral("b1")) {
    return {{"type", kRecordBatchStart}, {"batch", batch}};
}

inline QJsonObject batchEnd(int passed, int failed, int released = 0) {
    return {{"type", kRecordBatchEnd},
            {"batch", "b1"},
            {"passed", passed},
            {"failed", failed},
            {"released", released}};
}

inline QJsonObject unitStart(const QString& nodeId, const QString& port = QStringLiteral("/dev/pts/9")) {
    return {{"type", kRecordUnitStart}, {"batch", "b1"}, {"port", port}, {"node_id", nodeId}};
}

inline QJsonObject unit(const QString& nodeId, qint64 startSeq,
                        const QString& result = QStringLiteral("ok")) {
    return {{"type", kRecordUnit}, {"batch", "b1"},         {"port", "/dev/pts/9"},
            {"node_id", nodeId},   {"start_seq", startSeq}, {"result", result}};
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void appendRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

inline QStringList lines(const QString& path) {
    return QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The first problem verify found, for failure messages.
inline QByteArray firstProblem(const Verification& v) {
    return v.ok() ? QByteArray() : v.problems.front().toUtf8();
}

inline void writeLines(const QString& path, const QStringList& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((text.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

// The base of a test class on log files: each test function and data row gets a log path of its own in a
// temporary folder (call newLog() from init()), and appendAll appends records to it through a LogWriter.
class LogFileTest : public QObject {
protected:
    QTemporaryDir dir_;
    QString path_;

    void newLog() {
        path_ = dir_.filePath(QStringLiteral("log-%1.jsonl").arg(QTest::currentTestFunction()) +
                              QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QFile::remove(path_);
    }
    void appendAll(const QList<QJsonObject>& records) {
        LogWriter writer;
        QString error;
        QVERIFY2(writer.open(path_, &error), qPrintable(error));
        for (const QJsonObject& r : records)
            QVERIFY2(writer.append(r, &error), qPrintable(error));
    }
};

} // namespace quorvix::production::testlogs
