#include "peers/actionlog/widgettext.h"

#include <QtCore/QMetaObject>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QVariant>

namespace ZEM::ActionLog {

namespace {

// Member functions called as plain functions, the object first. In the GCC C++ ABI (Linux's
// and MinGW's alike) a member function takes `this` as its first argument, and a QString (not
// trivially copyable) is returned through a hidden pointer that comes before `this`, exactly as
// for a plain function that returns a QString: the compiler passes it on both sides.
using TabTextFunction = QString (*)(const void* tabBar, int index);
using BuddyFunction = void* (*)(const void* label);

// Qt 5 keeps these names for its whole major version.
constexpr char tabTextName[] = "_ZNK7QTabBar7tabTextEi"; // QString QTabBar::tabText(int) const
constexpr char buddyName[] = "_ZNK6QLabel5buddyEv";      // QWidget* QLabel::buddy() const

// The meta-object of the class `name` among the object's class and its bases; null if none.
const QMetaObject* classAmongBases(const QObject* object, const char* name)
{
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
        if (qstrcmp(meta->className(), name) == 0)
            return meta;
    }
    return nullptr;
}

// Looked up once, on the first need, in the library that holds the class's meta-object: the
// Qt Widgets that made the object, already loaded. All on the application's thread.
struct LookedUp {
    const char* name;
    bool tried = false;
    void* function = nullptr;

    template <typename Function>
    Function in(const QMetaObject* meta)
    {
        if (!tried) {
            tried = true;
            function = loadedFunction(meta, name);
        }
        return reinterpret_cast<Function>(function);
    }
};
LookedUp tabTextFunction{tabTextName};
LookedUp buddyFunction{buddyName};

} // namespace

QString withoutMnemonics(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
                out += text[++i];
            continue;
        }
        out += text[i];
    }
    return out;
}

// Rich text (a wizard page's title, a label's) as the plain text it shows: its tags dropped and
// its entities read. A text without a tag is plain, "&" and all.
QString plainText(const QString& text)
{
    const auto tagAt = [&](int i) {
        if (text[i] != QLatin1Char('<') || i + 1 >= text.size())
            return false;
        const QChar next = text[i + 1];
        return (next.isLetter() || next == QLatin1Char('/') || next == QLatin1Char('!')) &&
               text.indexOf(QLatin1Char('>'), i) > 0;
    };
    int first = 0;
    while (first < text.size() && !tagAt(first))
        ++first;
    if (first == text.size())
        return text;
    static const QHash<QString, QChar> entities = {
        {QStringLiteral("amp"), QLatin1Char('&')},   {QStringLiteral("lt"), QLatin1Char('<')},
        {QStringLiteral("gt"), QLatin1Char('>')},    {QStringLiteral("quot"), QLatin1Char('"')},
        {QStringLiteral("apos"), QLatin1Char('\'')}, {QStringLiteral("nbsp"), QChar(0x00A0)},
        {QStringLiteral("trade"), QChar(0x2122)},    {QStringLiteral("copy"), QChar(0x00A9)},
        {QStringLiteral("reg"), QChar(0x00AE)},      {QStringLiteral("hellip"), QChar(0x2026)},
        {QStringLiteral("mdash"), QChar(0x2014)},    {QStringLiteral("ndash"), QChar(0x2013)},
    };
    QString out = text.left(first);
    for (int i = first; i < text.size(); ++i) {
        if (tagAt(i)) {
            const int end = text.indexOf(QLatin1Char('>'), i);
            const QStringRef tag = text.midRef(i + 1, end - i - 1).trimmed();
            if (tag.compare(QLatin1String("br"), Qt::CaseInsensitive) == 0 ||
                tag.startsWith(QLatin1String("br "), Qt::CaseInsensitive) ||
                tag.startsWith(QLatin1String("br/"), Qt::CaseInsensitive))
                out += QLatin1Char(' ');
            i = end;
            continue;
        }
        if (text[i] == QLatin1Char('&')) {
            const int end = text.indexOf(QLatin1Char(';'), i);
            if (end > i + 1 && end - i <= 10) {
                const QString name = text.mid(i + 1, end - i - 1);
                bool number = false;
                uint code = 0;
                if (name.startsWith(QLatin1Char('#')))
                    code = name.startsWith(QLatin1String("#x"), Qt::CaseInsensitive)
                               ? name.midRef(2).toUInt(&number, 16)
                               : name.midRef(1).toUInt(&number);
                if (number && code > 0 && code <= 0x10FFFF) {
                    out += QString::fromUcs4(&code, 1);
                    i = end;
                    continue;
                }
                const auto known = entities.constFind(name);
                if (known != entities.constEnd()) {
                    out += *known;
                    i = end;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out.simplified();
}

QString tabText(const QObject* object, int index)
{
    if (!object || index < 0)
        return QString();
    const QObject* bar = object;
    const QMetaObject* meta = classAmongBases(object, "QTabBar");
    // A tab widget's tab bar is its child.
    if (!meta && classAmongBases(object, "QTabWidget")) {
        for (const QObject* child : object->children()) {
            if ((meta = classAmongBases(child, "QTabBar"))) {
                bar = child;
                break;
            }
        }
    }
    if (!meta || index >= bar->property("count").toInt())
        return QString();
    const auto function = tabTextFunction.in<TabTextFunction>(meta);
    // A QTabBar's QObject part is at its start (QWidget's first base), even within a class
    // that derives from more than one.
    return function ? withoutMnemonics(function(bar, index)) : QString();
}

QString buddyText(const QObject* widget)
{
    const QObject* parent = widget ? widget->parent() : nullptr;
    if (!parent || !widget->isWidgetType())
        return QString();
    for (const QObject* sibling : parent->children()) {
        const QMetaObject* meta = sibling == widget ? nullptr : classAmongBases(sibling, "QLabel");
        if (!meta)
            continue;
        const auto function = buddyFunction.in<BuddyFunction>(meta);
        if (!function)
            return QString();
        // A QLabel's QObject part is at its start, as for any widget.
        if (function(sibling) != static_cast<const void*>(widget))
            continue;
        // Rich text carries no mnemonic marks of this kind: its "&" are entities.
        const QString text = sibling->property("text").toString();
        const QString plain = plainText(text);
        return plain == text ? withoutMnemonics(text) : plain;
    }
    return QString();
}

} // namespace ZEM::ActionLog
