// The names of the built-in tools and the argument hints the planner reads
// beside them, as the model and the tool table spell them. Other packages'
// tests name a tool through these; the handlers are in tools/builtin_tools.h.
#pragma once

#include <string_view>

namespace talven::agent {

// These spellings are matched as text elsewhere: a policy's allow list and a skill's "tools" list
// both write "check_skill" literally. Changing a value here therefore also affects stored policies
// and skill files.
inline constexpr std::string_view kToolLoadSkill = "load_skill";
inline constexpr std::string_view kToolSearchMemory = "search_memory";
inline constexpr std::string_view kToolSaveMemory = "save_memory";
inline constexpr std::string_view kToolSaveMemoryDoc = "save_memory_doc";
inline constexpr std::string_view kToolReadFile = "read_file";
inline constexpr std::string_view kToolWriteFile = "write_file";
inline constexpr std::string_view kToolListDir = "list_dir";
inline constexpr std::string_view kToolFetchURL = "fetch_url";
inline constexpr std::string_view kToolRunShell = "run_shell";
inline constexpr std::string_view kToolDelegate = "delegate";
inline constexpr std::string_view kToolListCapabilities = "list_capabilities";
inline constexpr std::string_view kToolVerifyQuote = "verify_quote";
inline constexpr std::string_view kToolCheckSkill = "check_skill";
inline constexpr std::string_view kToolProbeMedia = "probe_media";
inline constexpr std::string_view kToolSearchEvidence = "search_evidence";
inline constexpr std::string_view kToolGenerateImage = "generate_image";
inline constexpr std::string_view kToolGenerateVideo = "generate_video";

// Each hint is prose for the model, and nothing here ties it to a handler: argument names,
// defaults and limits must be kept in step by hand. Tools named inside a hint are literal text
// too, so renaming a constant above does not update them. Note that load_skill takes "name" where
// check_skill takes "skill".
inline constexpr std::string_view kHintLoadSkill = "name: string — 要加载的 Skill 名称";
inline constexpr std::string_view kHintSearchMemory =
    "keyword: string — 检索关键词（当前会话 + 长期记忆：情节/笔记/文档）；limit?: number "
    "可选（缺省 10，上限 "
    "50）；多源命中相互矛盾时：以时间较新者为准，用户当前说法优先（拿不准就向用户确认）";
// The hint's format filled with the soft (80) and hard (200) length of a fact.
inline constexpr std::string_view kHintSaveMemory =
    "content: string — 一句话原子事实（目标 ≤80 字、硬上限 200 "
    "字，超出会被拒绝且不落盘）；多条事实分多次调用；"
    "整篇长文/文档用 save_memory_doc（记忆文档层）；修订旧事实 = "
    "保存新条目（历史不改写，检索时以时间较新者为准）";
// A taken name is refused, not overwritten, so a revised document needs a new name.
inline constexpr std::string_view kHintSaveMemoryDoc =
    "name?: string 可选 — 文档名（留空自动命名：AI 文档 + "
    "首行；同名已存在会被拒绝，只增不改）；content: "
    "string — markdown 长文（单篇 ≤16 KiB；标题与「来源」页脚由系统补全）";
// Long files are read in pieces by passing back the offset that the last result gave. At the
// default size a 300 KiB text file takes three reads: 128, 128 and 44 KiB.
inline constexpr std::string_view kHintReadFile =
    "path: string — 文件路径（相对路径基于工作文件区）；offset: int "
    "可选（字节偏移，用于续读长文件）；max_bytes: int 可选（默认 128 KiB，上限 1 "
    "MiB）；pdf/docx/xlsx/zip "
    "会自动提取正文（读不到会返回明确原因）；多页 PDF "
    "的抬头给出**总页数**（直接用，别自己数锚点）且正文带【第 N "
    "页】页锚点——引用原文时请给出页码（如「第 3 "
    "页」），不要只给段落大意；页锚点由本系统插入，原文若自带页码会同时出现（别混淆）；返回尾部会给"
    "出下一个 "
    "offset";
inline constexpr std::string_view kHintWriteFile =
    "path: string — 目标路径（相对路径基于工作文件区）；content: string — 完整内容（覆盖写）";
inline constexpr std::string_view kHintListDir =
    "path: string — 目录路径，可省略（默认工作文件区根）";
// The byte limit bounds only what returns to the model; the whole body is kept as evidence, where
// search_evidence can find the rest.
inline constexpr std::string_view kHintFetchURL =
    "url: string — http/https 地址；max_bytes: int 可选（回灌上限，完整正文进证据台账可检索）";
inline constexpr std::string_view kHintRunShell =
    "command: string — 命令与参数（空格分隔，支持引号；不支持管道/重定向）；timeout_sec: int 可选";
// The sub-agent starts without the conversation, so a task that says "the file above" would mean
// nothing to it.
inline constexpr std::string_view kHintDelegate =
    "task: string — 子任务的完整描述（子 Agent 看不到本会话历史，必须自带全部必要信息）；tools: "
    "string[] 可选 — "
    "只读工具白名单子集（read_file/list_dir/fetch_url/search_evidence/load_skill）；budget: int "
    "可选 — "
    "时间预算秒（默认 120，范围 15–600）；steps: int 可选 — 子 Agent 计划步数上限（不超过 "
    "agent.subagent_max_steps 的配置）";
inline constexpr std::string_view kHintListCapabilities =
    "无参数 — 返回本次运行可核验的能力清单（工具数/名单、MCP "
    "桥接数、技能启停、记忆接线与开关、策略接线、工作区）";
// Arguments are fixed when the plan is made and no step passes values to the next. A quote that is
// known only after reading a file would thus be a placeholder, which is why the hint sends that
// case to an llm step.
inline constexpr std::string_view kHintVerifyQuote =
    "path: string — 原文文件（相对路径基于工作文件区）；quote: string — "
    "要核验的**逐字引文**（不是转述）。返回：命中（含页码与上下文）/ "
    "未命中（含最相近片段，仅供改写，不代表原文如此）。**规划期就定得了引文时用它**"
    "（例如用户在消息里给了引文让你核对、"
    "或引文是固定常量）；若引文必须先读文件才知道，**不要规划本工具的步**"
    "（运行时不在步骤间传参，args "
    "只能填占位文本，会被入参防呆拒掉）——改用 llm 步抽取并如实标注。";
// The three blockers and the script risk named here are the findings that the check_skill report
// lists, so the two texts should change together.
inline constexpr std::string_view kHintCheckSkill =
    "skill: string — 技能名。返回该技能**当前是否真的可用**：阻断项（声明工具不在注册表 / 声明的 "
    "MCP server "
    "未运行 / "
    "所需密钥未配置）、风险项（脚本型技能在本系统不执行包内脚本）与修复指引。规划技能步之前先查一次"
    "——"
    "别把不可用的技能当能力来计划。";
// The container is judged by the leading bytes, so a text file saved as .png is reported as a
// mismatch.
inline constexpr std::string_view kHintProbeMedia =
    "path: string — 产物路径（工作区相对路径或绝对路径，同 "
    "read_file）。返回**字节级校验结果**：字节数、"
    "容器（按魔数，不信扩展名）、分辨率、时长、视频编码，以及可用性结论（0 "
    "字节/认不出的字节流/扩展名与内容不符/"
    "无法解析项都会明说）。媒体生成之后用它确认产物是不是真的（也适用于用户上传或脚本写下的文件）"
    "。";
inline constexpr std::string_view kHintSearchEvidence =
    "query: string — 关键词（大小写不敏感，检索已抓取正文）；limit: int 可选";
// The returned path is relative to the workspace, the same base read_file uses, so it can be
// passed on unchanged.
inline constexpr std::string_view kHintGenerateImage =
    "prompt: string — 画面描述（中英文均可）；size: string 可选（如 1024x1024，缺省用 media "
    "配置档）。产物落在工作区 generated/ 下并返回**相对路径**——接下来用 read_file "
    "引用或作为附件发送。";
inline constexpr std::string_view kHintGenerateVideo =
    "prompt: string — 画面描述（中英文均可）；seconds: number 可选（时长秒数，缺省用 media.video "
    "配置档）；size: string 可选（如 "
    "1280x720，缺省用配置档）。**耗时较长（数十秒到数分钟）**：同一内容不要重复发起；"
    "产物落在工作区 generated/ 下并返回**相对路径**。";

}  // namespace talven::agent
