#include "agent_tools/todo.h"

#include <gtest/gtest.h>

#include "agent_tools/test_support.h"

namespace brelm::agent_tools {
namespace {

using testing::call;
using testing::js;

const base::Uuid kTodoSession = *base::parse_uuid("11111111-1111-4111-8111-111111111111");

struct TodoFixture : ::testing::Test {
  std::shared_ptr<InMemoryTodoStore> store = std::make_shared<InMemoryTodoStore>(false);
  std::shared_ptr<testing::RecordingSinks> sinks = std::make_shared<testing::RecordingSinks>();
  tools::ToolContext ctx;

  TodoFixture() {
    ctx.session_id = kTodoSession;
    ctx.todo_sink = sinks;
  }
  testing::Called write(std::string_view todos, bool parallel = false) {
    TodoTool tool(parallel ? std::make_shared<InMemoryTodoStore>(true) : store);
    return call(tool, js(std::string("{\"todos\":") + std::string(todos) + "}"), ctx);
  }
};

// Every refusal, in the order the checks run; a refused list is neither
// logged nor stored.
TEST_F(TodoFixture, RefusalsNameTheFirstFailingElement) {
  struct Case {
    std::string_view todos;
    std::string_view error;
  };
  const Case cases[] = {
      {R"("x")", "todos must be an array"},
      {R"([{"content":"a"}])", "todos[0] is invalid: missing field `status`"},
      {R"([{"content":"a","status":"pending","priority":1}])",
       "todos[0] is invalid: unknown field `priority`, expected `content` or `status`"},
      {R"([{"content":5,"status":"pending"}])",
       "todos[0] is invalid: invalid type: integer `5`, expected a string"},
      {R"([["a","pending","x"]])",
       "todos[0] is invalid: invalid length 3, expected fewer elements in array"},
      {R"([["a","pending"],{"content":"b","status":"Pending"}])",
       "todos[1].status must be one of pending/in_progress/completed, got 'Pending'"},
      {R"([{"content":" \u3000\t","status":"pending"}])", "todos[0].content must be a non-empty string"},
      {R"([{"content":"a \"b\"","status":"pending"},{"content":" a \"b\"\n","status":"completed"}])",
       R"(todos[1].content is a duplicate: "a \"b\"")"},
      // Every element is checked before the in-progress count.
      {R"([["a","in_progress"],["b","in_progress"],["c","done"]])",
       "todos[2].status must be one of pending/in_progress/completed, got 'done'"},
      {R"([["a","in_progress"],["b","in_progress"]])",
       "at most one task may be in_progress (got 2; allow_parallel_in_progress is false)"},
  };
  for (const Case& c : cases) {
    testing::Called r = write(c.todos);
    EXPECT_EQ(r.error, "tool error (todo_write): " + std::string(c.error)) << c.todos;
  }
  EXPECT_TRUE(sinks->todos.empty());
  EXPECT_EQ(store->get(kTodoSession), std::nullopt);

  // Without an owning session even a valid list is refused; a list that is
  // not an array is told first.
  ctx.session_id.reset();
  EXPECT_EQ(write("[]").error, "tool error (todo_write): todo_write requires an owning session");
  EXPECT_EQ(write("{}").error, "tool error (todo_write): todos must be an array");
}

TEST_F(TodoFixture, AcceptedListIsLoggedStoredCountedAndRendered) {
  testing::Called r =
      write(R"([{"content":"  plan  ","status":"completed"},["build","in_progress"],["ship","pending"]])");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.content, js(R"({"todos":[{"content":"plan","status":"completed"},
                                        {"content":"build","status":"in_progress"},
                                        {"content":"ship","status":"pending"}],
                              "counts":{"pending":1,"in_progress":1,"completed":1}})"));
  EXPECT_EQ(r.rendered, "Updated todo list: 1 pending, 1 in progress, 1 completed.");
  const std::vector<tools::TodoItem> expected = {
      {"plan", "completed"}, {"build", "in_progress"}, {"ship", "pending"}};
  EXPECT_EQ(sinks->todos, (std::vector<std::vector<tools::TodoItem>>{expected}));
  EXPECT_EQ(store->get(kTodoSession), expected);

  // An empty list replaces it; two in progress pass when parallel work is allowed.
  EXPECT_EQ(write("[]").rendered, "Updated todo list: 0 pending, 0 in progress, 0 completed.");
  EXPECT_EQ(store->get(kTodoSession), std::vector<tools::TodoItem>{});
  EXPECT_FALSE(write(R"([["a","in_progress"],["b","in_progress"]])", true).error);

  // A rendering reads what it can of the counts.
  TodoTool tool(store);
  EXPECT_EQ(tool.render({}, tools::ToolOutput{js(R"({"counts":{"pending":-1,"completed":2}})")}),
            "Updated todo list: 0 pending, 0 in progress, 2 completed.");
  EXPECT_EQ(tool.render({}, tools::ToolOutput{js("[]")}),
            "Updated todo list: 0 pending, 0 in progress, 0 completed.");
}

TEST_F(TodoFixture, ALogThatRefusesKeepsThePreviousList) {
  ASSERT_FALSE(write(R"([["first","pending"]])").error);
  sinks->refuse = "disk full";
  EXPECT_EQ(write(R"([["second","pending"]])").error,
            "tool error (todo_write): failed to append todo update to log: disk full");
  EXPECT_EQ(store->get(kTodoSession), (std::vector<tools::TodoItem>{{"first", "pending"}}));
  store->clear(kTodoSession);
  EXPECT_EQ(store->get(kTodoSession), std::nullopt);
}

}  // namespace
}  // namespace brelm::agent_tools
