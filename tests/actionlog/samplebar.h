// A library shaped as Qt Widgets is for the service's look-ups: a QObject class whose member
// functions return a QString (through a hidden pointer) and a pointer, built by the same
// compiler as Qt, and exported under their plain C++ names.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#ifdef SAMPLEBAR_LIBRARY
#  define SAMPLEBAR_EXPORT Q_DECL_EXPORT
#else
#  define SAMPLEBAR_EXPORT Q_DECL_IMPORT
#endif

class SAMPLEBAR_EXPORT SampleBar : public QObject {
public:
    explicit SampleBar(QString name, QObject* buddy = nullptr);
    QString tabText(int index) const; // "_ZNK9SampleBar7tabTextEi"
    QObject* buddy() const;           // "_ZNK9SampleBar5buddyEv"

private:
    QString name;
    QObject* buddyObject;
};

// An object in the library, for finding it by address.
SAMPLEBAR_EXPORT extern const int sampleBarMark;
