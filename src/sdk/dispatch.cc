// The method table of the SDK mode, the methods it answers itself
// (initialize, shutdown, cancel, approvals and answers), and the mapping of
// the unary RPC handlers' results onto JSON-RPC replies.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "actor/registry.h"
#include "agent_tools/questions.h"
#include "base/utf8.h"
#include "llm/adapter.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "routes/registry.h"
#include "rpc/approvals.h"
#include "rpc/dispatch.h"
#include "rpc/live.h"
#include "sdk/internal/connection.h"
#include "server/default_model.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "tools/approval_hub.h"
#include "tools/agent_services.h"

namespace brelm::sdk::internal {
namespace {

namespace asio = boost::asio;
using protocol::sdk::JsonRpcError;
using protocol::sdk::JsonRpcFrame;

// Turns one JSON-RPC request into at most one reply. dispatch_sdk_request takes the id and params
// out of the frame, picks a handler by method name and gives it both; the handler moves the id
// into the single frame it returns. Methods in kShared go to rpc::dispatch instead, and
// remote_to_frame converts their result. State that outlasts a request sits in `conn`, where
// initialize stores the folder and default model and which session/prompt is also given, and in
// the shared `state`.
json::Value object_of(std::initializer_list<json::Object::value_type> members) {
  return json::Value(json::Object(members));
}

// May run more than once on a connection: a later call replaces the folder and the model default.
// Every refusal uses kInvalidParams and names the cause in its message.
asio::awaitable<JsonRpcFrame> handle_initialize(json::RawJson id, const json::Value& params,
                                                const server::AppState& state, Connection& conn) {
  auto request = protocol::sdk::read_initialize_params(params);
  if (!request) {
    co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                          "invalid initialize params: " + protocol::params_fault(request.error()));
  }
  // Two layers: an error means the given folder was refused, while a success may still hold no
  // folder, in which case the check on disk is skipped and conn.cwd becomes empty.
  auto cwd = rpc::normalize_session_cwd(request->cwd);
  if (!cwd) co_return error_frame(std::move(id), protocol::sdk::kInvalidParams, std::move(cwd).error());
  if (*cwd) {
    // The sessions work in it: a folder that is not there would be made
    // by the first file a tool writes.
    const std::string folder = **cwd;
    // A separate copy to move into the check; `folder` is still needed for the error text, and
    // *cwd is stored later.
    std::filesystem::path dir = folder;
    const bool exists = co_await rpc::is_existing_folder(state, std::move(dir));
    if (!exists) {
      co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                            "initialize: cwd is not an existing folder: " + folder);
    }
  }
  // Stored before the model checks, and kept when they fail.
  conn.cwd = std::move(*cwd);
  // Trimming comes before the tests for empty, so a provider of only spaces counts as not given.
  // The trimmed names are also the ones looked up and stored.
  const std::string provider(base::trim_white_space(request->provider));
  const std::string model(base::trim_white_space(request->model));
  // True when exactly one of the two is empty: a provider without a model compares false with true
  // and is refused, while both empty or both set pass.
  if (provider.empty() != model.empty()) {
    co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                          "initialize: provider and model must both be set (or both empty to use "
                          "the server default)");
  }
  if (provider.empty()) {
    // Drops a model set by an earlier initialize, so the connection is back on the server default.
    conn.model.reset();
  } else {
    // Without state.llm the route is null and no remedy is looked up, so the caller gets the "no
    // adapter registered" reply.
    routes::AdapterPtr route = state.llm ? state.llm->get(provider) : routes::AdapterPtr();
    if (!route) {
      // A route of the configuration that is not live says what it needs;
      // only a name no route has is unknown.
      std::optional<std::string> remedy;
      if (state.llm) remedy = server::dormant_route_remedy(*state.llm, provider);
      if (remedy) {
        co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                              "initialize: route '" + provider + "' is not live: " + *remedy);
      }
      co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                            "initialize: no adapter registered for provider '" + provider + "'");
    }
    // Run for its verdict only; the prepared call is not used. A model or reasoning effort the
    // route refuses is thus reported now and not at the first prompt.
    auto prepared = route->prepare_call(model, request->reasoning_effort);
    if (!prepared) {
      co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                            "initialize: model not available: " + prepared.error().message);
    }
    // Reached only after both the route and the model were accepted, so a failed initialize leaves
    // the earlier model default in place.
    conn.model = SdkModelDefault{provider, model, request->reasoning_effort};
  }
  const protocol::sdk::ServerInfo info = protocol::sdk::ServerInfo::sdk_runtime();
  json::Value server_info = object_of({{"name", json::Value(info.name)}, {"version", json::Value(info.version)}});
  co_return JsonRpcFrame::success(std::move(id), object_of({{"server_info", std::move(server_info)}}));
}

// Live sessions only: a session on disk is not started to be cancelled.
// Any spelling of a live session's UUID cancels it, as it prompts it.
asio::awaitable<JsonRpcFrame> handle_cancel(json::RawJson id, const json::Value& params,
                                            const server::AppState& state) {
  auto request = protocol::parse_record<protocol::CancelParams>(params);
  if (!request) {
    co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                          "invalid session/cancel params: " + protocol::params_fault(request.error()));
  }
  // The registry is keyed by one spelling of the id, so the client's spelling is first mapped to
  // the key of the live session.
  const std::optional<std::string> key = rpc::live_key(state, request->session_id);
  if (!key) co_return error_frame(std::move(id), kSessionError, "session not found");
  std::optional<async::Sender<actor::Op>> ops = state.registry->get_op(*key);
  // The session may leave between the two lookups, so this one can fail as well and gives the same
  // answer.
  if (!ops) co_return error_frame(std::move(id), kSessionError, "session not found");
  actor::Op cancel{protocol::op::Cancel{}};
  auto sent = co_await ops->send(std::move(cancel));
  // When the actor is gone the handler stops here, and the child sessions below are not touched. A
  // successful send means the actor's queue took the request, not that the turn has ended.
  if (!sent) co_return error_frame(std::move(id), kSessionError, "agent shut down");
  if (state.spawner) {
    std::string parent = server::session_key(request->session_id);
    // Foreground children are cancelled, background ones interrupted. `parent` is moved into the
    // second call, so this one must stay ahead of it.
    co_await state.spawner->cancel_foreground_children_of(parent);
    (void)co_await state.spawner->interrupt_background_children_of(std::move(parent));
  }
  co_return JsonRpcFrame::success(std::move(id), object_of({{"cancelled", json::Value(true)}}));
}

json::Value accepted() { return object_of({{"accepted", json::Value(true)}}); }

// Needs no coroutine, as the hub decides without an await. kInvalidParams is kept for params that
// do not parse; a decision the hub refuses gives kInternalError with the hub's own text.
JsonRpcFrame handle_approve(json::RawJson id, const json::Value& params, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::ApproveArgs>(params);
  if (!request) {
    return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                       "invalid approve params: " + protocol::params_fault(request.error()));
  }
  // Without a hub no approval can be pending, so whatever id the client sends is answered as
  // unknown.
  if (!state.approval_hub) {
    return error_frame(std::move(id), protocol::sdk::kInternalError,
                       "unknown approval id: " + request->approval_id);
  }
  auto decided =
      state.approval_hub->decide(request->approval_id, rpc::approval_response(request->decision));
  if (!decided) return error_frame(std::move(id), protocol::sdk::kInternalError, decided.error());
  return JsonRpcFrame::success(std::move(id), accepted());
}

JsonRpcFrame handle_answer(json::RawJson id, const json::Value& params, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::AnswerQuestionArgs>(params);
  if (!request) {
    return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                       "invalid answer-question params: " + protocol::params_fault(request.error()));
  }
  if (!state.question_hub) {
    return error_frame(std::move(id), protocol::sdk::kInternalError,
                       "unknown question id: " + request->question_id);
  }
  // Only the answer is moved out of the request; question_id is a separate member and stays valid
  // for the same call.
  auto answered = state.question_hub->answer(request->question_id,
                                             tools::AskResult(std::move(request->answer)));
  if (!answered) return error_frame(std::move(id), protocol::sdk::kInternalError, answered.error());
  return JsonRpcFrame::success(std::move(id), accepted());
}

// The methods the unary RPC handlers answer as they answer HTTP clients.
constexpr std::string_view kShared[] = {"session/list",   "session/search",
                                        "session/rewind", "session/page",
                                        "session/select-model", "llm/models/list"};

// An exact, case-sensitive match. A name added to kShared is forwarded with no further code here,
// provided rpc::dispatch knows it and no earlier comparison in dispatch_sdk_request claims it.
bool shared_method(std::string_view name) {
  for (std::string_view m : kShared) {
    if (m == name) return true;
  }
  return false;
}

}  // namespace

// For failures found on this side, which have no details to send. remote_to_frame builds its frame
// directly because a handler's error may carry some.
JsonRpcFrame error_frame(json::RawJson id, int32_t code, std::string message) {
  return JsonRpcFrame::failure(std::move(id), JsonRpcError{code, std::move(message), std::nullopt});
}

// The variant holds the success value at index 0 and the error at index 1. is_ok() must be asked
// first, since std::get on the wrong alternative throws.
JsonRpcFrame remote_to_frame(json::RawJson id, protocol::RemoteResult result) {
  if (result.is_ok()) return JsonRpcFrame::success(std::move(id), std::move(std::get<0>(result.value)));
  protocol::RemoteError& error = std::get<1>(result.value);
  // Only kBadRequest maps to kInvalidParams; every other code becomes kInternalError. The original
  // code is not lost: it leads the message, so code c with message m reads "c: m".
  const int32_t code = error.code == protocol::rpc_code::kBadRequest ? protocol::sdk::kInvalidParams
                                                                     : protocol::sdk::kInternalError;
  return JsonRpcFrame::failure(
      std::move(id), JsonRpcError{code, error.code + ": " + error.message, std::move(error.details)});
}

asio::awaitable<std::optional<JsonRpcFrame>> dispatch_sdk_request(JsonRpcFrame frame,
                                                                  const server::AppState& state,
                                                                  Connection& conn) {
  // In JSON-RPC a frame without an id is a notification and one without a method is a response.
  // Neither gets a reply, and neither is acted on: a session/cancel sent without an id cancels
  // nothing.
  if (!frame.id || !frame.method) co_return std::nullopt;
  json::RawJson id = std::move(*frame.id);
  // Absent params become null, so handlers have a single value to parse and report on.
  json::Value params = frame.params ? std::move(*frame.params) : json::Value(nullptr);
  // Refers into `frame`, which must therefore stay whole until the end; only its id and params
  // have been moved out.
  const std::string& method = *frame.method;
  if (method == "initialize") {
    // The handler holds `params` by reference across its awaits. That is valid because this
    // coroutine's frame, which owns it, waits for the handler to finish.
    JsonRpcFrame reply = co_await handle_initialize(std::move(id), params, state, conn);
    co_return reply;
  }
  // Only acknowledged here: params are ignored and `conn` is left as it is.
  if (method == "shutdown") co_return JsonRpcFrame::success(std::move(id), json::Value(json::Object{}));
  if (method == "session/prompt") {
    JsonRpcFrame reply = co_await handle_sdk_prompt(std::move(id), params, state, conn);
    co_return reply;
  }
  if (method == "session/cancel") {
    JsonRpcFrame reply = co_await handle_cancel(std::move(id), params, state);
    co_return reply;
  }
  if (method == "session/approve") co_return handle_approve(std::move(id), params, state);
  if (method == "session/answer-question") co_return handle_answer(std::move(id), params, state);
  if (shared_method(method)) {
    // Lets a client list sessions without sending params. Just this method gets the empty object;
    // for the other shared methods a null goes through unchanged.
    if (method == "session/list" && params.is_null()) params = json::Value(json::Object{});
    // An SDK host that says nothing about persistence changes only the
    // session's model.
    if (json::Object* object = params.if_object();
        method == "session/select-model" && object != nullptr && !object->contains("persist_default")) {
      // Reached only when the member is absent, so an explicit true or false from the host is
      // kept. Params that are not an object are forwarded as they came.
      object->insert_or_assign("persist_default", json::Value(false));
    }
    protocol::RemoteResult result = co_await rpc::dispatch(method, std::nullopt, std::move(params), state);
    co_return remote_to_frame(std::move(id), std::move(result));
  }
  co_return error_frame(std::move(id), protocol::sdk::kMethodNotFound, "method not found: " + method);
}

}  // namespace brelm::sdk::internal
