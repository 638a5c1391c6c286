// An empty library linked against Qt Core: what loading any Qt-linked library costs.
#include <QtCore/QString>

extern "C" Q_DECL_EXPORT int emptyQtLength(const QString& text)
{
    return text.size();
}
