#include "peers/comserver/comserver.h"

namespace zemcom {

QString guidText(REFGUID guid)
{
    OLECHAR buffer[39];
    StringFromGUID2(guid, buffer, 39);
    return QString(reinterpret_cast<const QChar*>(buffer), 38);
}

} // namespace zemcom
