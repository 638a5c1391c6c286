#include "peers/comserver/comserver.h"

#include <QtCore/QUuid>

namespace zemcom {

QString guidText(REFGUID guid)
{
    const auto& d = guid.Data4;
    return QUuid(guid.Data1, guid.Data2, guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7])
        .toString(QUuid::WithBraces)
        .toUpper();
}

} // namespace zemcom
