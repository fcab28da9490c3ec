// docs/script-api.md against what a script sees: every module loaded into a script of
// its own, its members listed by the script engine, and the document's lines for that
// module compared with them, both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kuv/modules/builtin_modules.h"
#include "module_fixture.h"

namespace kuv {
namespace {

const char kDocument[] = KUV_SOURCE_DIR "/docs/script-api.md";
// The section of the members every event object has.
const char kEventObjects[] = "event objects";

// The member names of each section: "## ... (module `<id>`)" for a module, "## Event
// objects" for the event objects; a member is a list item that starts with its name in
// backquotes ("- `setTimeout(callback, ...)`: ...").
std::map<std::string, std::vector<std::string>> DocumentedMembers() {
  std::ifstream in(kDocument);
  std::map<std::string, std::vector<std::string>> sections;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      const auto module = line.find("(module `");
      if (module != std::string::npos) {
        const auto begin = module + 9;
        section = line.substr(begin, line.find('`', begin) - begin);
      } else {
        section = line == "## Event objects" ? kEventObjects : "";
      }
      if (!section.empty()) sections[section];
      continue;
    }
    if (section.empty() || line.rfind("- `", 0) != 0) continue;
    const auto end = line.find_first_of("(`", 3);
    sections[section].push_back(line.substr(3, end - 3));
  }
  return sections;
}

// The JSON text of a script's sorted list of names.
std::string SortedList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text = "[";
  for (const std::string& name : names) {
    text += (text.size() > 1 ? ",\"" : "\"") + name + "\"";
  }
  return text + "]";
}

class ScriptApiDocumentTest : public BuiltinModuleTest {};

TEST_F(ScriptApiDocumentTest, NamesEveryMemberAScriptSeesAndNoOther) {
  const auto documented = DocumentedMembers();
  ASSERT_TRUE(documented.contains(kEventObjects)) << kDocument;
  std::set<std::string> modules;
  for (const std::string& id : BuiltinModuleLoaders().Ids()) {
    SCOPED_TRACE(id);
    modules.insert(id);
    const auto section = documented.find(id);
    if (section == documented.end()) {
      ADD_FAILURE() << "docs/script-api.md has no section \"(module `" << id << "`)\"";
      continue;
    }
    const TestScript script = NewScript("ext-" + id);
    Eval(script, "var globalsBefore = Object.getOwnPropertyNames(globalThis);");
    ASSERT_TRUE(Load(script, id));
    // Timers puts its functions on the global object; every other module is an object
    // on `kuv`.
    const std::string object = "kuv['" + id + "']";
    const std::string members =
        id == "timers"
            ? "Object.getOwnPropertyNames(globalThis).filter(n => !globalsBefore.includes(n))"
            : "Object.getOwnPropertyNames(" + object + ")";
    EXPECT_EQ(Eval(script, members + ".sort()"), SortedList(section->second));
    if (id == "timers") continue;
    // Every event object has the members of its own section, and nothing else.
    EXPECT_EQ(
        Eval(script, "[...new Set(Object.keys(" + object + ").filter(k => typeof " + object +
                         "[k] === 'object').map(k => JSON.stringify(" +
                         "Object.getOwnPropertyNames(" + object + "[k]).sort())))]" +
                         ".filter(m => m !== '" + SortedList(documented.at(kEventObjects)) + "')"),
        "[]");
  }
  for (const auto& [section, members] : documented) {
    if (section != kEventObjects) {
      EXPECT_TRUE(modules.contains(section)) << "a section of an unknown module: " << section;
    }
  }
}

TEST_F(ScriptApiDocumentTest, ConsoleIsAlsoTheGlobalConsole) {
  ASSERT_TRUE(Load("console"));
  EXPECT_EQ(Eval("console === kuv.console"), "true");
}

}  // namespace
}  // namespace kuv
