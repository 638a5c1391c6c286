// The most heap `zemctl report import` holds at once for one line of 64 MiB, beside the
// same records as lines of 500 (as the forwarder batches them), in the same run. Bytes, not
// timings: every allocation in the process goes through the counting functions below, which
// hand it on to the C library's own allocator and keep the live total and its peak.
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdio>
#include <malloc.h>

#include "tools/zemctl/report/store.h"

extern "C" {
// glibc's own entry points. The replacements below must allocate through these names, since a call
// to malloc from inside malloc would come straight back to itself.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

size_t live = 0;
// Only ever raised by taken(); importPeak() sets it back to the live total before each
// measurement.
size_t peak = 0;

// Counts the block's usable size, which can exceed the size asked for; given() subtracts the same
// measure, so the two balance. Null, from a failed allocation, passes through uncounted.
void* taken(void* block)
{
    if (block) {
        live += malloc_usable_size(block);
        if (live > peak)
            peak = live;
    }
    return block;
}

// Has to run before the block is released, because the size is read from the block itself.
void given(void* block)
{
    if (block)
        live -= malloc_usable_size(block);
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    return taken(__libc_malloc(size));
}
void* calloc(size_t count, size_t size)
{
    return taken(__libc_calloc(count, size));
}
void* realloc(void* block, size_t size)
{
    // The old block's size can't be read once realloc has moved it, so it is taken off first. A
    // block that moves therefore counts once, at its new size.
    given(block);
    return taken(__libc_realloc(block, size));
}
void* memalign(size_t alignment, size_t size)
{
    return taken(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    *out = taken(__libc_memalign(alignment, size));
    return *out ? 0 : 12; // ENOMEM
}
void* aligned_alloc(size_t alignment, size_t size)
{
    return taken(__libc_memalign(alignment, size));
}
void free(void* block)
{
    given(block);
    __libc_free(block);
}
}

namespace {

using namespace ZEM::Zemctl::report;

constexpr qint64 lineBytes = 64 << 20;
constexpr int recordsPerLine = 500;

QByteArray logRecord(qint64 n)
{
    const QByteArray time = QByteArray::number(1772409600ll * 1000000000ll + n * 1000000000ll);
    return R"({"timeUnixNano":")" + time +
           R"(","body":{"stringValue":"{\n    \"dognum\": \"D-1\",\n)"
           R"(    \"fncode\": 1010,\n    \"fngroup\": \"\u526a\u5207\u677f\",\n    \"pcode\": \"GCL\",\n)"
           R"(    \"sessionid\": \"s-)" +
           QByteArray::number(n % 97) +
           R"(\",\n    \"ver\": \"5.0.1\"\n}\n"},"attributes":[)"
           R"({"key":"zem.method","value":{"stringValue":"Log"}},)"
           R"({"key":"zem.record.id","value":{"stringValue":"00000000-0000-4000-8000-)" +
           QByteArray::number(n).rightJustified(12, '0') + R"("}}]})";
}

QByteArray request(const QByteArrayList& records)
{
    return R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.instance.id",)"
           R"("value":{"stringValue":"i-1"}}]},"scopeLogs":[{"logRecords":[)" +
           records.join(',') + "]}]}]}\n";
}

// The peak of live heap over importing `file` into a new database, beyond what was live
// before.
size_t importPeak(const QTemporaryDir& dir, const QString& file)
{
    // Both inputs carry the same record ids, so the second import must not find the first one's
    // rows.
    QFile::remove(dir.filePath(QStringLiteral("report.db")));
    const size_t before = live;
    // Without this, the peak left by building the inputs or by the earlier import would be
    // reported again.
    peak = live;
    {
        // The block closes the database before the next call removes its file.
        Database database(dir.filePath(QStringLiteral("report.db")));
        Imported imported;
        QString error;
        if (!importFile(
                database, file, [](const Problem&) {}, imported, &error))
            qFatal("%s", qPrintable(error));
    }
    // Can't wrap below zero: the peak started at this baseline and only rises.
    return peak - before;
}

} // namespace

int main()
{
    QTemporaryDir dir;
    QFile one(dir.filePath(QStringLiteral("one-line.jsonl")));
    QFile many(dir.filePath(QStringLiteral("many-lines.jsonl")));
    if (!one.open(QIODevice::WriteOnly) || !many.open(QIODevice::WriteOnly))
        return 1;
    QByteArrayList all, batch;
    qint64 size = 0;
    qint64 records = 0;
    // Each record counts one byte extra for its comma. Stopping 4096 bytes short leaves room for
    // the last record and the request's wrapper, so the line stays under 64 MiB.
    for (qint64 n = 0; size < lineBytes - 4096; n = ++records) {
        all << logRecord(n);
        batch << all.last();
        size += all.last().size() + 1;
        if (batch.size() == recordsPerLine) {
            many.write(request(batch));
            batch.clear();
        }
    }
    // Writes the remainder; when the count is an exact multiple of 500, this is a request with no
    // records.
    many.write(request(batch));
    const QByteArray line = request(all);
    one.write(line);
    // Closing flushes both files, which the imports then open by name.
    one.close();
    many.close();
    // The joined line stays alive for its size, but as part of the baseline it adds nothing to
    // either peak.
    all.clear();

    const double mib = double(1 << 20);
    const size_t manyPeak = importPeak(dir, many.fileName());
    const size_t onePeak = importPeak(dir, one.fileName());
    std::printf("line of %.1f MiB (%lld records)\n", double(line.size()) / mib, qlonglong(records));
    std::printf("%-40s %10s %12s\n", "import", "peak MiB", "per line MiB");
    std::printf("%-40s %10.1f %12.2f\n", "one line", double(onePeak) / mib,
                double(onePeak) / double(line.size()));
    std::printf("%-40s %10.1f\n", "lines of 500 records", double(manyPeak) / mib);
    std::printf("\nmeasure / comparison                       ratio     goal\n");
    // The goal is only printed: no ratio changes the exit code.
    std::printf("one line peak / the line's size            %.2f     small multiple\n",
                double(onePeak) / double(line.size()));
    return 0;
}
