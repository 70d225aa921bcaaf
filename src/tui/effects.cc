/*
 * Turns effects into JSON requests and background tasks, and keeps the little bookkeeping that has
 * to happen ahead of the reducer. before_reduce looks at a message first and guards the reconnect
 * flag; run then dispatches the resulting effect to one overload of a local visitor. The overloads
 * build their arguments from the effect and the current state and hand them to the task functions
 * with the shared env_. Switching the session and selecting a model also change the state on the
 * spot.
 */
#include "tui/effects.h"

#include <utility>
#include <variant>

#include "base/time_format.h"
#include "base/uuid.h"

namespace brelm::tui {
namespace {

// Gives JSON null when no session is open, so a request built with it can still be sent.
json::Value session_value(const AppState& state) {
  return state.session_id ? json::Value(*state.session_id) : json::Value(nullptr);
}

json::Value prompt_args(const std::string& session_id, std::string text) {
  json::Object part;
  part.insert_or_assign("type", json::Value("text"));
  part.insert_or_assign("text", json::Value(std::move(text)));
  json::Array content;
  content.emplace_back(std::move(part));
  json::Object args;
  // A fresh id per call: the same text sent twice makes two requests with different ids.
  args.insert_or_assign("request_id", json::Value(base::Uuid::new_v4().to_string()));
  args.insert_or_assign("session_id", json::Value(session_id));
  args.insert_or_assign("mode", json::Value("queue"));
  args.insert_or_assign("content", json::Value(std::move(content)));
  std::optional<std::string> zone = base::local_time_zone_name();
  // The key is present even when no zone name is found; it then holds a default-constructed value.
  args.insert_or_assign("client_time_zone", zone ? json::Value(std::move(*zone)) : json::Value());
  return json::Value(std::move(args));
}

// "session/update-queue" of one item: "remove" or "send".
json::Value queue_args(const std::string& session_id, const std::string& item_id, std::string_view kind) {
  json::Object args;
  args.insert_or_assign("session_id", json::Value(session_id));
  args.insert_or_assign("item_id", json::Value(item_id));
  // The kind sits one level down, as in {"action": {"kind": "send"}}, not directly in the
  // arguments.
  args.insert_or_assign("action", json::Value(json::Object{{"kind", json::Value(std::string(kind))}}));
  return json::Value(std::move(args));
}

}  // namespace

// "a/b/c" gives "a" and "b/c". Empty halves are passed on as they are: "/x" gives an empty first
// part and "x/" an empty second one, since substr accepts a start equal to the length.
std::optional<std::pair<std::string, std::string>> split_model(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(text.substr(0, slash)),
                                             std::string(text.substr(slash + 1)));
}

void EffectRunner::before_reduce(const AppMsg& msg, const AppState& state) {
  if (std::holds_alternative<AppMsg::Disconnected>(msg.value)) {
    // Further Disconnected messages are ignored until a Reconnected clears the flag, so two
    // reconnect tasks never overlap.
    if (reconnecting_) return;
    reconnecting_ = true;
    start_reconnect(env_, state.session_id);
  } else if (std::holds_alternative<AppMsg::Reconnected>(msg.value)) {
    reconnecting_ = false;
  } else if (const auto* done = std::get_if<AppMsg::RpcDone>(&msg.value); done && created_) {
    // Other outcomes of a finished call are not noted. The list is shared through the pointer, so
    // its other holders see the new id; with a null pointer this whole branch is skipped.
    if (const auto* created = std::get_if<AppMsg::Created>(&done->outcome)) {
      created_->push_back(created->session_id);
    }
  }
}

bool EffectRunner::run(Effect effect, AppState& state) {
  // std::visit needs an overload for each alternative, so a new kind of effect does not compile
  // until it is handled here. The overloads are const yet can change the state, because the member
  // is a reference. They take the effect by non-const reference to move its strings out, which is
  // fine as run owns its copy.
  struct Visit {
    EffectRunner& self;
    AppState& state;
    const TaskEnv& env;

    bool operator()(Effect::None&) const { return false; }
    bool operator()(Effect::Quit&) const { return true; }
    bool operator()(Effect::Cancel&) const {
      json::Object args;
      // Unlike the effects that return early without a session, a cancel is sent anyway, with a
      // null session_id.
      args.insert_or_assign("session_id", session_value(state));
      spawn_rpc(env, "session/cancel", json::Value(std::move(args)));
      return false;
    }
    bool operator()(Effect::Send& e) const {
      if (!state.session_id) return false;
      // Built in its own statement, with a copy of the text: the next line moves e.text away, and
      // inside one call the order of the two would not be fixed.
      json::Value args = prompt_args(*state.session_id, e.text);
      start_send_prompt(env, std::move(e.text), std::move(args));
      return false;
    }
    bool operator()(Effect::Answer& e) const {
      json::Object args;
      args.insert_or_assign("question_id", json::Value(std::move(e.question_id)));
      args.insert_or_assign("answer", std::move(e.answer));
      spawn_rpc(env, "session/answer-question", json::Value(std::move(args)));
      return false;
    }
    bool operator()(Effect::Approve& e) const {
      json::Object args;
      args.insert_or_assign("approval_id", json::Value(std::move(e.approval_id)));
      // No reason means allow. The decision is then the plain string "allow"; otherwise it is an
      // object such as {"deny": "denied in tui"}, the reason the approval dialog gives for "n" and
      // Esc.
      if (e.deny_reason) {
        json::Object deny;
        deny.insert_or_assign("deny", json::Value(std::move(*e.deny_reason)));
        args.insert_or_assign("decision", json::Value(std::move(deny)));
      } else {
        args.insert_or_assign("decision", json::Value("allow"));
      }
      spawn_rpc(env, "session/approve", json::Value(std::move(args)));
      return false;
    }
    bool operator()(Effect::ListSessions&) const {
      start_list_sessions(env);
      return false;
    }
    bool operator()(Effect::ListModels&) const {
      start_list_models(env);
      return false;
    }
    bool operator()(Effect::SwitchSession& e) const {
      // The state switches first and hands back the stream to cancel, if there was one. The id is
      // moved out only in the last call, after switch_session has read it.
      std::optional<uint64_t> old = state.switch_session(e.session_id);
      if (old) start_cancel_stream(env, *old);
      start_follow(env, std::move(e.session_id));
      return false;
    }
    bool operator()(Effect::SelectModel& e) const {
      if (!state.session_id) return false;
      auto parts = split_model(e.model);
      // A name without "/" serves as both provider and model: "x" is sent as provider "x" and
      // model "x". The parts are copies, so e.model is still whole for the state and the notice
      // below.
      if (!parts) parts.emplace(e.model, e.model);
      json::Object args;
      args.insert_or_assign("session_id", json::Value(*state.session_id));
      args.insert_or_assign("provider", json::Value(std::move(parts->first)));
      args.insert_or_assign("model", json::Value(std::move(parts->second)));
      spawn_rpc(env, "session/select-model", json::Value(std::move(args)));
      // Said at once, and shown on the status line before the next reply
      // (a refusal comes back as a notice of its own).
      state.model = e.model;
      state.model_known = true;
      state.notice = "model: " + e.model + " \u00b7 the next reply uses it";
      state.dirty = true;
      return false;
    }
    bool operator()(Effect::Rename& e) const {
      if (!state.session_id) return false;
      json::Object args;
      args.insert_or_assign("session_id", json::Value(*state.session_id));
      args.insert_or_assign("title", json::Value(std::move(e.title)));
      spawn_rpc(env, "session/rename", json::Value(std::move(args)));
      return false;
    }
    bool operator()(Effect::NewSession&) const {
      start_create_session(env);
      return false;
    }
    bool operator()(Effect::DismissQuestion& e) const {
      // Names only the question, so unlike a rename it needs no open session; answers and
      // approvals work the same way.
      json::Object args;
      args.insert_or_assign("question_id", json::Value(std::move(e.question_id)));
      spawn_rpc(env, "session/cancel-question", json::Value(std::move(args)));
      return false;
    }
    bool operator()(Effect::SendWaiting& e) const {
      if (!state.session_id) return false;
      // queue_args copies the item id, so it has to run before the id is moved into the call
      // below.
      json::Value args = queue_args(*state.session_id, e.item_id, "send");
      start_send_waiting(env, *state.session_id, std::move(e.item_id), std::move(args));
      return false;
    }
    bool operator()(Effect::DropQueued& e) const {
      if (!state.session_id) return false;
      for (const std::string& id : e.item_ids) {
        // One request per item. A dropped prompt may have no id yet; there is nothing to name to
        // the server then, so the ids "a", "" and "b" make two requests.
        if (!id.empty()) spawn_rpc(env, "session/update-queue", queue_args(*state.session_id, id, "remove"));
      }
      return false;
    }
    bool operator()(Effect::LoadOlder&) const {
      // Both optionals are dereferenced in the call below. The page is requested relative to the
      // oldest sequence number held, so without one there is no place to load from.
      if (!state.session_id || !state.transcript.oldest_seq) return false;
      start_load_page(env, *state.session_id, *state.transcript.oldest_seq);
      return false;
    }
  };
  // effect.value is passed as an lvalue, which the overloads' non-const references require.
  return std::visit(Visit{*this, state, env_}, effect.value);
}

}  // namespace brelm::tui
