/*
 * Keeps a name and a plain pointer and gives them back; the pointed-to object is never owned.
 */
#include "tests/actionlog/samplebar.h"

#include <utility>

const int sampleBarMark = 1;

SampleBar::SampleBar(QString n, QObject* buddy) : name(std::move(n)), buddyObject(buddy) {}

QString SampleBar::tabText(int index) const
{
    return name + QLatin1Char(' ') + QString::number(index);
}

QObject* SampleBar::buddy() const
{
    return buddyObject;
}
