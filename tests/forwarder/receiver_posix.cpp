/*
 * Runs the receiver script under Node.js as a child process, with its standard input and output as
 * the line channel and its error output passed on to the test's own. A start that fails throws.
 */
#include "tests/forwarder/receiver.h"

#include <QtCore/QProcess>

#include <stdexcept>

namespace forwardertest {
namespace {

class PipedReceiver final : public ReceiverProcess {
public:
    explicit PipedReceiver(const QStringList& options)
    {
        node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        node.start(QStringLiteral(ZEM_TEST_NODE), QStringList{QStringLiteral(ZEM_TEST_RECEIVER)} + options);
        if (!node.waitForStarted(10000))
            throw std::runtime_error("cannot start node: " + node.errorString().toStdString());
    }
    ~PipedReceiver() override
    {
        // The script sees the end of its input and has 2 s to finish by itself before it is
        // killed.
        node.closeWriteChannel();
        if (!node.waitForFinished(2000)) {
            node.kill();
            node.waitForFinished(2000);
        }
    }

    void writeLine(const QByteArray& line) override { node.write(line + '\n'); }
    QList<QByteArray> readLines(int waitMs) override
    {
        // Waits only when no whole line is buffered; part of a line stays in QProcess for a later
        // call.
        if (!node.canReadLine() && waitMs > 0)
            node.waitForReadyRead(waitMs);
        QList<QByteArray> lines;
        while (node.canReadLine())
            lines << node.readLine();
        return lines;
    }
    bool running() const override { return node.state() == QProcess::Running; }

private:
    QProcess node;
};

} // namespace

std::unique_ptr<ReceiverProcess> ReceiverProcess::start(const QStringList& options)
{
    return std::make_unique<PipedReceiver>(options);
}

} // namespace forwardertest
