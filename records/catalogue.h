// The built-in catalogue of user actions and the index from action code to row.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QStringView>

namespace ZEM {

struct ActionEntry {
    int code;
    QStringView name;
    QStringView groupText; // empty where the row has no group of its own

    // The row's group: its group text, or its name where it has none.
    constexpr QStringView group() const { return groupText.isEmpty() ? name : groupText; }
};

constexpr int ActionCatalogueSize = 738;
extern const ActionEntry ActionCatalogue[ActionCatalogueSize];

// Action code to row position.
using CodeIndex = QHash<int, int>;

// One entry per distinct code; a code that stands at several positions maps to the lowest.
CodeIndex indexCodes(const ActionEntry* rows, int count);

// The row of `code`, or null when the index does not hold it. One probe, no scan.
const ActionEntry* findAction(const CodeIndex& index, const ActionEntry* rows, int code);

} // namespace ZEM
