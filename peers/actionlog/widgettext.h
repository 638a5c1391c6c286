// Texts that Qt Widgets keeps behind plain member functions, with no property or meta-object
// access: a tab's text and a label's buddy. The service links Qt Core alone, so these
// functions are looked up once, by their fixed names in the GCC (Itanium) C++ ABI, in the Qt
// Widgets library that the host has already loaded; a library is never loaded for them.
// Where they are not found (another ABI, a Qt built with a namespace), the texts are not
// known and the callers go on without them.
#pragma once

#include <QtCore/QString>

class QObject;
struct QMetaObject;

namespace ZEM::ActionLog {

// The text of tab `index` of a tab bar, or of a tab widget's own tab bar, mnemonic marks
// taken out; null when it is not known.
QString tabText(const QObject* object, int index);

// The unnamed-sibling label (a QLabel) whose buddy is `widget`: its text as shown, plain and
// without mnemonic marks; null when there is none or it is not known.
QString buddyText(const QObject* widget);

// The text without its mnemonic marks: "&Open" gives "Open", "&&" gives "&".
QString withoutMnemonics(const QString& text);

// Rich text (a wizard page's title, a label's) as the plain text it shows: its tags dropped and
// its entities read. A text without a tag is plain, "&" and all.
QString plainText(const QString& text);

// The address of the function `name` (a mangled name) in the already loaded library that
// holds `address`, or null. One source per platform.
void* loadedFunction(const void* address, const char* name);

} // namespace ZEM::ActionLog
