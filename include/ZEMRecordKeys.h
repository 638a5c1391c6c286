// The names of action-record fields, exact and case-sensitive ("jobCount" and "jobcount"
// are two keys). Each is a compile-time UTF-16 constant, so it reads the same whatever the
// system's locale and costs nothing at load. Use them directly with QJsonObject:
//     record.insert(ZEMRecordKeys::prjname, QStringLiteral("Bridge 7"));
#pragma once

#include <QtCore/QStringView>

namespace ZEMRecordKeys {

// Each constant is a view into a literal with static storage, so copies of it stay valid for the
// whole run. The length leaves out the terminating null: this one has size 6. A record that
// already holds this key keeps its own catalogue fields, whatever code is passed to logAction.
inline constexpr QStringView fncode = u"fncode";   // action code (JSON number)
// In mode 4 the "SH_" prefix goes into this field's value; the key stays the same.
inline constexpr QStringView fnname = u"fnname";   // catalogue name
inline constexpr QStringView fngroup = u"fngroup"; // catalogue group
// The one context key that the provider is asked for under another name, moduleId; the other
// context keys are asked for by their own text.
inline constexpr QStringView pcode = u"pcode";     // module code
// An identifier cannot begin with a digit, hence the prefix; the key itself is just the five
// digits, as a string.
inline constexpr QStringView key12416 = u"12416";
inline constexpr QStringView gid = u"gid";
inline constexpr QStringView dognum = u"dognum";
// Putting this key into a record does not count as having a module code: completion tests for
// "pcode", so a record with only "ModuleID" still gets a "pcode" from the provider.
inline constexpr QStringView moduleId = u"ModuleID"; // provider key answered into "pcode"
inline constexpr QStringView duration = u"duration";
inline constexpr QStringView query = u"query";
inline constexpr QStringView bqItemCount = u"BQItemCount";
inline constexpr QStringView normItemCount = u"NormItemCount";
inline constexpr QStringView resourceItemCount = u"ResourceItemCount";
inline constexpr QStringView fbFxItemCount = u"FbFxItemCount";
// QJsonObject keeps its keys sorted by code unit, so with both spellings present this one is
// written before jobcount ('C' is 0x43, 'c' is 0x63).
inline constexpr QStringView jobCount = u"jobCount";
inline constexpr QStringView lmmCount = u"LMMCount";
inline constexpr QStringView eqItemCount = u"EqItemCount";
inline constexpr QStringView mainMaterailCount = u"MainMaterailCount";
// The constant's name and its text differ in case; only the text, "pGUID", matches a field.
inline constexpr QStringView pGuid = u"pGUID";
inline constexpr QStringView regionName = u"regionName";
// Five UTF-16 units, which become 15 bytes once the JSON is UTF-8. Such keys sort after the ASCII
// ones, and the compiler must read this header in the encoding it is saved in.
inline constexpr QStringView projectLocation = u"工程所在地";
inline constexpr QStringView prjestitype = u"prjestitype";
inline constexpr QStringView bqdbid = u"bqdbid";
inline constexpr QStringView normdbid = u"normdbid";
inline constexpr QStringView prjFileExt = u"prjFileExt";
// Completion tests for presence, not content: a record holding this key with an empty string keeps
// it, and without a provider a missing one is added as an empty string.
inline constexpr QStringView prjname = u"prjname";
inline constexpr QStringView projectid = u"projectid";
inline constexpr QStringView reportConfigTypeName = u"报表配置类型名称";
inline constexpr QStringView trigertime = u"trigertime";
inline constexpr QStringView pricingMethod = u"计价方式";
inline constexpr QStringView projectType = u"项目类型";
inline constexpr QStringView templateCategoryName = u"模板类别名称";
inline constexpr QStringView feeBasis = u"取费依据";
inline constexpr QStringView taxMethod = u"计税方式";
inline constexpr QStringView prjsize = u"prjsize";
inline constexpr QStringView ver = u"ver";
// Tested apart from ver, so a record holding only one of the two still has the other filled in.
inline constexpr QStringView ver2 = u"ver2";
inline constexpr QStringView sessionid = u"sessionid";
inline constexpr QStringView jobcount = u"jobcount";
inline constexpr QStringView moduleCategory = u"模块类别";
inline constexpr QStringView quotaStandard = u"定额标准";
inline constexpr QStringView billStandard = u"清单标准";
inline constexpr QStringView pricingBasis = u"计价依据";
inline constexpr QStringView estimateStage = u"估算阶段";
inline constexpr QStringView bidnodeid = u"bidnodeid";
// A new key goes into the array below as well: its length is deduced, so the compiler does not
// notice a missing entry.
inline constexpr QStringView batchId = u"batch_id";

// All 46, in their order of definition.
inline constexpr QStringView all[] = {fncode,
                                      fnname,
                                      fngroup,
                                      pcode,
                                      key12416,
                                      gid,
                                      dognum,
                                      moduleId,
                                      duration,
                                      query,
                                      bqItemCount,
                                      normItemCount,
                                      resourceItemCount,
                                      fbFxItemCount,
                                      jobCount,
                                      lmmCount,
                                      eqItemCount,
                                      mainMaterailCount,
                                      pGuid,
                                      regionName,
                                      projectLocation,
                                      prjestitype,
                                      bqdbid,
                                      normdbid,
                                      prjFileExt,
                                      prjname,
                                      projectid,
                                      reportConfigTypeName,
                                      trigertime,
                                      pricingMethod,
                                      projectType,
                                      templateCategoryName,
                                      feeBasis,
                                      taxMethod,
                                      prjsize,
                                      ver,
                                      ver2,
                                      sessionid,
                                      jobcount,
                                      moduleCategory,
                                      quotaStandard,
                                      billStandard,
                                      pricingBasis,
                                      estimateStage,
                                      bidnodeid,
                                      batchId};

} // namespace ZEMRecordKeys
