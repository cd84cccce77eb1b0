#pragma once

// A PostgreSQL server of the tests' own, from Debian's packages: initdb and pg_ctl in a folder of its own
// (as the postgres user when the tests run as root, since the server refuses root), listening only on a
// Unix socket in that folder, fsync on. The folder's name is fixed per test program, so a server that a
// crashed run left behind is stopped by the next run and by the CTest fixture's cleanup
// (tests/pool/stop_servers.sh).

#include "pool/PgConnection.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <pwd.h>
#include <unistd.h>

namespace quorvix::testsupport {

class PgServer {
public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

    // name: one folder per test program, below the system's temporary folder.
    explicit PgServer(const QString& name)
        : folder_(QDir::temp().filePath(QStringLiteral("quorvix-pg-") + name)) {}
    ~PgServer() { stop(); }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    QString folder() const { return folder_; }
    QString dataFolder() const { return folder_ + QStringLiteral("/data"); }
    QString error() const { return error_; }
    QString logText() const {
        QFile file(folder_ + QStringLiteral("/server.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // A fresh cluster, started. False with error() when it could not be made.
    bool start() {
        stopCluster(); // a server left from an earlier run
        QDir(folder_).removeRecursively();
        if (!QDir().mkpath(folder_)) {
            error_ = QStringLiteral("cannot create %1").arg(folder_);
            return false;
        }
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw || ::chown(QFile::encodeName(folder_).constData(), pw->pw_uid, pw->pw_gid) != 0) {
                error_ = QStringLiteral("no postgres user to run the server as");
                return false;
            }
        }
        QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!run({QString::fromLatin1(kBin) + "initdb", "-D", dataFolder(), "-U", "postgres", "-A", "trust",
                  "-E", "UTF8", "--locale=C", "--no-sync"}))
            return false;
        // The superuser by the socket without a password; every other user with its password.
        const QByteArray hba = "local all postgres trust\n"
                               "local all all scram-sha-256\n";
        if (!run({"sh", "-c", "cat > " + dataFolder() + "/pg_hba.conf"}, hba))
            return false;
        return startCluster();
    }

    bool startCluster() {
        return run({QString::fromLatin1(kBin) + "pg_ctl", "-D", dataFolder(), "-l", folder_ + "/server.log",
                    "-w", "-t", "60", "-o",
                    QStringLiteral("-c listen_addresses='' -k %1 -c fsync=on -c synchronous_commit=on "
                                   "-c max_connections=60 -p %2")
                        .arg(folder_)
                        .arg(kPort),
                    "start"});
    }
    // The server as each test function needs it: running. A test that failed while the server was stopped
    // leaves it stopped; started again here, the next function does not wait out its timeouts against a
    // server that is gone. False with error() when it is not running and cannot be started.
    bool ensureRunning() {
        if (run({QString::fromLatin1(kBin) + "pg_ctl", "-D", dataFolder(), "status"}))
            return true;
        return startCluster();
    }
    // Stops the server at once, as a power cut would (in-flight transactions are lost, committed ones kept).
    bool stopImmediate() {
        return run(
            {QString::fromLatin1(kBin) + "pg_ctl", "-D", dataFolder(), "-m", "immediate", "-w", "stop"});
    }
    void stop() {
        stopCluster();
        QDir(folder_).removeRecursively();
    }

    // libpq connection strings.
    QByteArray superuser(const QString& database = QStringLiteral("postgres")) const {
        return QStringLiteral("host=%1 port=%2 user=postgres dbname=%3")
            .arg(folder_)
            .arg(kPort)
            .arg(database)
            .toUtf8();
    }
    QByteArray as(const QString& user, const QString& password, const QString& database) const {
        return QStringLiteral("host=%1 port=%2 user=%3 password=%4 dbname=%5")
            .arg(folder_)
            .arg(kPort)
            .arg(user, password, database)
            .toUtf8();
    }

    // Runs statements as the superuser; false with error() when one fails.
    bool sql(const QByteArray& statements, const QString& database = QStringLiteral("postgres")) {
        pool::PgSession session;
        pool::PgFailure failure = pool::PgFailure::None;
        if (!session.open(superuser(database), &failure, &error_))
            return false;
        const pool::PgResult result = session.exec(statements);
        error_ = result.error;
        return result.ok();
    }

private:
    static constexpr int kPort = 5432;

    void stopCluster() {
        if (QFile::exists(dataFolder() + QStringLiteral("/postmaster.pid")))
            run({QString::fromLatin1(kBin) + "pg_ctl", "-D", dataFolder(), "-m", "immediate", "-w", "stop"});
    }

    bool run(QStringList command, const QByteArray& input = {}) {
        QProcess process;
        if (::geteuid() == 0)
            command = QStringList{"runuser", "-u", "postgres", "--"} + command;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(QDir::tempPath());
        process.start(command.takeFirst(), command);
        if (!input.isEmpty()) {
            process.write(input);
        }
        process.closeWriteChannel();
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            error_ =
                QStringLiteral("%1 failed: %2").arg(command.join(' '), QString::fromUtf8(process.readAll()));
            return false;
        }
        return true;
    }

    QString folder_;
    QString error_;
};

} // namespace quorvix::testsupport
