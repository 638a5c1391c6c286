/*
 * Builds a hash from action code to row position and looks rows up through it; lookups must pass
 * the same row array the index was built from.
 */
#include "records/catalogue.h"

namespace ZEM {

CodeIndex indexCodes(const ActionEntry* rows, int count)
{
    CodeIndex index;
    index.reserve(count);
    for (int position = 0; position < count; ++position) {
        // Keeps the first position: codes 5, 7, 5 give 5 to 0 and 7 to 1.
        if (!index.contains(rows[position].code))
            index.insert(rows[position].code, position);
    }
    return index;
}

const ActionEntry* findAction(const CodeIndex& index, const ActionEntry* rows, int code)
{
    const auto it = index.constFind(code);
    return it == index.constEnd() ? nullptr : &rows[it.value()];
}

} // namespace ZEM
