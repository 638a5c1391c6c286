<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>ZEMConsent::Prompt</name>
    <message>
        <source>Usage records</source>
        <translation>使用记录</translation>
    </message>
    <message>
        <source>May %1 send records of how you use it?</source>
        <translation>是否允许 %1 发送您的使用记录？</translation>
    </message>
    <message>
        <source>While you work, %1 records which of its functions you use: one short record for each action, with the action&apos;s name, the module, the time and the values that Details shows.</source>
        <translation>您工作时，%1 会记录您使用了它的哪些功能：每个操作一条简短记录，包含操作名称、模块、时间，以及“详细信息”中列出的值。</translation>
    </message>
    <message>
        <source>The records go nowhere yet: no destination is configured.</source>
        <translation>记录尚未发往任何地方：没有配置接收地址。</translation>
    </message>
    <message>
        <source>The records go to %1.</source>
        <translation>记录发送到 %1。</translation>
    </message>
    <message>
        <source>removed before they are stored: %1</source>
        <translation>保存前删除：%1</translation>
    </message>
    <message>
        <source>sent only as a code that cannot be read back: %1</source>
        <translation>仅以无法还原的代码发送：%1</translation>
    </message>
    <message>
        <source>system details never sent: %1</source>
        <translation>从不发送的系统信息：%1</translation>
    </message>
    <message>
        <source>Your organisation holds nothing back.</source>
        <translation>您的组织没有保留任何值。</translation>
    </message>
    <message>
        <source>Your organisation holds back these values: %1.</source>
        <translation>您的组织保留以下值：%1。</translation>
    </message>
    <message>
        <source>An example record:</source>
        <translation>示例记录：</translation>
    </message>
    <message>
        <source>&quot;zemctl forwarder show&quot; lists the records that wait, and &quot;zemctl forwarder show --sent&quot; those that were sent. &quot;zemctl forwarder consent grant&quot; or &quot;revoke&quot; changes your choice at any time.</source>
        <translation>“zemctl forwarder show” 列出等待发送的记录，“zemctl forwarder show --sent” 列出已发送的记录。您可以随时用 “zemctl forwarder consent grant” 或 “revoke” 更改您的选择。</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>详细信息</translation>
    </message>
    <message>
        <source>Your organisation has decided that these records are sent. You cannot change it here.</source>
        <translation>您的组织已决定发送这些记录。此处无法更改。</translation>
    </message>
    <message>
        <source>Your organisation has decided that no records are sent. You cannot change it here.</source>
        <translation>您的组织已决定不发送任何记录。此处无法更改。</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Don&apos;t allow</source>
        <translation>不允许</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>允许</translation>
    </message>
    <message>
        <source>What is recorded before you answer is kept: if you allow, it is sent too.</source>
        <translation>回答之前记录的内容会保留：如果您允许，这些内容也会发送。</translation>
    </message>
    <message>
        <source>Nothing is kept before you answer: if you allow, only what follows is sent.</source>
        <translation>回答之前不保留任何内容：如果您允许，只发送之后的记录。</translation>
    </message>
</context>
</TS>
