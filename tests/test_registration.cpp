// Module registration: a compact record to the collector's Register.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

using zemtest::HostTest;

// One call per module, in the order of registration, each with the record as its single argument.
// The name appears twice, as module_name and product_identifier, and an empty name is still sent.
// Quotes, backslashes and line breaks are escaped, while Chinese text stays as it is.
TEST_F(HostTest, RegistrationRecordIsExactlyTheCompactForm)
{
    // The collector must be registered before initialize, which is the step that takes hold of it.
    sandbox.registerCollector();
    client()->initialize(QString(), QString());
    struct Case {
        QString name;
        QString record;
    } cases[] = {
        {QStringLiteral("abc"),
         QStringLiteral(
             R"({"module_name":"abc","module_version":"1.0.0.0","product_identifier":"abc","product_key":"QAF"})")},
        {QString(),
         QStringLiteral(
             R"({"module_name":"","module_version":"1.0.0.0","product_identifier":"","product_key":"QAF"})")},
        {QStringLiteral("a\"b\\c\nd"),
         QStringLiteral(
             R"({"module_name":"a\"b\\c\nd","module_version":"1.0.0.0","product_identifier":"a\"b\\c\nd","product_key":"QAF"})")},
        {QStringLiteral("计价模块"),
         QStringLiteral(
             R"({"module_name":"计价模块","module_version":"1.0.0.0","product_identifier":"计价模块","product_key":"QAF"})")},
    };
    for (const Case& c : cases)
        client()->registerModule(c.name);
    const auto calls = sandbox.collectorCalls("Register");
    // Stops the test on a wrong count, since the loop below uses the same index for both lists.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].args, QStringList{cases[i].record});
    client()->shutdown();
}

// Of four registrations two arrive: the first comes before initialize, the last after shutdown,
// and neither is kept for later. A failing Register does not make the client drop its collector,
// so the second refused module is still sent.
TEST_F(HostTest, RegistrationNeedsAHeldCollector)
{
    sandbox.registerCollector();
    client()->registerModule(QStringLiteral("before"));
    client()->initialize(QString(), QString());
    sandbox.collector().results["Register"] = E_FAIL;
    client()->registerModule(QStringLiteral("refused"));
    client()->registerModule(QStringLiteral("refused again"));
    client()->shutdown();
    client()->registerModule(QStringLiteral("after"));
    EXPECT_EQ(sandbox.collectorCalls("Register").size(), 2u); // a refusal is not retried
}
