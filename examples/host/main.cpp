// A minimal host: set ZEM up, report two actions, take it down.
#include <QtCore/QJsonObject>

#include <IZEM.h>

int main()
{
    IZEM* recorder = zem();
    recorder->setMode(-1);
    recorder->initialize(QStringLiteral("example-host"), QStringLiteral("1.0"));
    recorder->registerModule(QStringLiteral("estimating"));
    recorder->logActionByCode(1010, QStringLiteral("example"));
    QJsonObject record{{QStringLiteral("prjname"), QStringLiteral("Line 35kV")}};
    recorder->logAction(QStringLiteral("example"), record, 1165);
    recorder->shutdown();
    return record.contains(QStringLiteral("fncode")) ? 0 : 1;
}
