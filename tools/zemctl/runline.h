// One input line of `zemctl run`, parsed without acting on it.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace ZEM::Zemctl {

struct RunLine {
    enum Kind {
        Skip,       // blank, or a # comment
        Code,       // 1010
        CodeRecord, // 1010 {"prjname":"x"}
        Record,     // {...}
        Raw,        // raw TOPIC PAYLOAD
        Bad,
    };
    Kind kind = Skip;
    int code = -1;
    QJsonObject record;
    QString topic, payload; // Raw
    QString problem;        // Bad
};

// `line` is one line without its line end. A raw line's topic runs to the first space
// after "raw "; its payload is the rest, exactly (possibly empty). A raw line needs a topic.
RunLine parseRunLine(const QString& line);

// Parses `text` as a JSON object; the problem otherwise.
bool parseJsonObject(const QString& text, QJsonObject& object, QString& problem);

} // namespace ZEM::Zemctl
