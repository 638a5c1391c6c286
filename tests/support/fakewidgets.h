// Plain objects with the signals and properties of Qt's widgets, for the service's
// Core-level paths (and for hosts whose objects only look like widgets, as Qt Quick's do).
#pragma once

#include <QtCore/QObject>

namespace zemtest {

class FakeAction : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString shortcut MEMBER shortcut)
public:
    FakeAction(const char* name, const QString& label, QObject* parent) : QObject(parent), text(label)
    {
        setObjectName(QLatin1String(name));
    }
    QString text, shortcut;
signals:
    void triggered(bool checked);
    void hovered();
};

class FakeButton : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text MEMBER text)
public:
    FakeButton(const char* name, const QString& label, QObject* parent) : QObject(parent), text(label)
    {
        setObjectName(QLatin1String(name));
    }
    QString text;
signals:
    void clicked();
};

class FakePages : public QObject {
    Q_OBJECT
public:
    FakePages(const char* name, QObject* parent) : QObject(parent) { setObjectName(QLatin1String(name)); }
signals:
    void currentChanged(int index);
};

class FakeDialog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title MEMBER title)
public:
    FakeDialog(const char* name, const QString& caption, QObject* parent) : QObject(parent), title(caption)
    {
        setObjectName(QLatin1String(name));
    }
    QString title;
signals:
    void opened();
    void accepted();
    void rejected();
};

} // namespace zemtest
