/*
 * Checks command parsing, sign rewriting, pairing codes and approval prompts against exact
 * expected values. Tests that need shared state build their own TestCore, so codes and approvals
 * do not leak from one to the next. Prompts are compared whole for short details, and taken apart
 * and rejoined for a long one.
 */
#include "gateway/chat_commands.h"

#include <gtest/gtest.h>

#include "gateway/bot_lifecycle.h"
#include "platform/clock.h"
#include "support/test_core.h"

TEST(BotCommandParse, ReadsTheWordAndItsArgument) {
  struct Case {
    std::string text;
    std::optional<BotCommand> want;
  };
  // Cases that leave out the third field also check that the bot name is empty. The refused ones
  // cover an empty word, a character outside the word set and a slash that is not at the start.
  const Case cases[] = {
      {"/new", BotCommand{"new", ""}},
      {"  /PaIr@corvane_bot   123 456  \n", BotCommand{"pair", "123 456", "corvane_bot"}},
      {"/forecast@Weather_Bot Paris", BotCommand{"forecast", "Paris", "Weather_Bot"}},
      {"/status\u00a0now", BotCommand{"status", "now"}},  // a Unicode space ends the word
      {"/my_cmd2 x", BotCommand{"my_cmd2", "x"}},
      {"/", std::nullopt},
      {"/@bot", std::nullopt},
      {"/new!", std::nullopt},
      {"/caf\u00e9", std::nullopt},
      {"hello /new", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bot_command_parse(c.text), c.want) << c.text;
}

TEST(BotTextAdapt, WritesSlackCommandsWithAnExclamationMark) {
  EXPECT_EQ(bot_text_adapt("telegram", kHelpText), std::string(kHelpText));
  EXPECT_EQ(bot_text_adapt("slack", kHelpText),
            "Corvane\n!new - start a new conversation\n!stop - stop the running task\n"
            "!approve, !deny - answer an approval request\n!status - engine and session\n"
            "Anything else is sent to the agent.");
  // Both words follow a space, unlike the line starts in the help text above.
  EXPECT_EQ(bot_text_adapt("slack", "Reply /approve or /deny"), "Reply !approve or !deny");
  EXPECT_EQ(bot_text_adapt("slack", "/pair 1 and /newer"), "!pair 1 and !newer") << "plain substring matching";
}

TEST(PairingCodeCheck, ConsumesTheCodeAndDropsItAfterFiveWrongTries) {
  TestCore t;
  // Writes the pending entry directly, which lets the test pick the code and expiry and start
  // again with no tries counted.
  auto set = [&](std::string code, std::int64_t expires_at) {
    (*t.core->gateway.lock())->pairing["telegram"] = PendingPairing{std::move(code), expires_at, 0};
  };
  const std::int64_t later = now_ms() + 60'000;

  set("012345", later);
  // Codes are looked up by platform, so this miss neither consumes the Telegram code nor counts as
  // a try against it.
  EXPECT_FALSE(pairing_code_check(*t.core, "discord", "012345")) << "a code is bound to its platform";
  EXPECT_TRUE(pairing_code_check(*t.core, "telegram", "  012345 "));
  EXPECT_FALSE(pairing_code_check(*t.core, "telegram", "012345")) << "a used code is gone";

  set("012345", later);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(pairing_code_check(*t.core, "telegram", "999999"));
  EXPECT_TRUE(pairing_code_check(*t.core, "telegram", "012345")) << "four wrong tries leave the code valid";

  set("012345", later);
  // Begins from a fresh entry; the four tries above went with the code that was consumed.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pairing_code_check(*t.core, "telegram", "999999"));
  EXPECT_FALSE(pairing_code_check(*t.core, "telegram", "012345")) << "the fifth wrong try drops the code";

  set("012345", now_ms() - 1);
  EXPECT_FALSE(pairing_code_check(*t.core, "telegram", "012345")) << "an expired code is refused";
  EXPECT_FALSE((*t.core->gateway.lock())->pairing.contains("telegram")) << "and removed";
}

TEST(PairingCodeNew, SixDigitsThatReplaceTheLastCode) {
  // Short numbers are padded with zeros to six digits.
  EXPECT_EQ(pairing_code_format(42), "000042");
  // Larger numbers keep their last six digits: 4294967295 gives 967295.
  EXPECT_EQ(pairing_code_format(4'294'967'295u), "967295");
  TestCore t;
  auto first = pairing_code_new(*t.core, "telegram");
  auto second = pairing_code_new(*t.core, "telegram");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->code.size(), 6u);
  // A code lasts ten minutes, 600,000 ms; the 5 seconds of tolerance cover the time the test
  // itself takes.
  EXPECT_NEAR(static_cast<double>(second->expires_at - now_ms()), 600'000.0, 5'000.0);
  // Two new codes may happen to be equal, and then the older one would rightly be accepted. When
  // they differ, the refusal costs the second code one try, which still leaves it valid below.
  if (first->code != second->code) {
    EXPECT_FALSE(pairing_code_check(*t.core, "telegram", first->code)) << "the older code is no longer accepted";
  }
  EXPECT_TRUE(pairing_code_check(*t.core, "telegram", second->code));
}

TEST(ChatApprovals, AChatHoldsTheNewestApproval) {
  TestCore t;
  const std::string key = origin_key_format("telegram", true, "5");
  EXPECT_EQ(approval_pending_for_chat(*t.core, key), std::nullopt);
  approval_pending_set(*t.core, key, "a1");
  // No removal comes between the two, so this shows that the later id replaces the earlier one.
  approval_pending_set(*t.core, key, "a2");
  EXPECT_EQ(approval_pending_for_chat(*t.core, key), "a2");
  approval_pending_set(*t.core, key, std::nullopt);
  EXPECT_EQ(approval_pending_for_chat(*t.core, key), std::nullopt);
  EXPECT_EQ(string_or_dash(std::nullopt), "-");
}

// An approval in a chat shows the whole detail after the question, every character as it is, and no
// message of any platform cuts it.
TEST(ChatApprovals, ThePromptCarriesTheWholeDetail) {
  // With no detail, a single blank line separates the question from the instructions.
  EXPECT_EQ(approval_chat_prompt("telegram", "shell", "Run: ls", ""), "Approval needed (shell):\nRun: ls\n\nReply /approve or /deny");
  EXPECT_EQ(approval_chat_prompt("telegram", "shell", "Run: x…", "x /new *a* ~b~"),
            "Approval needed (shell):\nRun: x…\n\nx /new *a* ~b~\n\nReply /approve or /deny");
  EXPECT_EQ(approval_chat_prompt("discord", "shell", "Run: x…", "rm -rf *a* ||b||"),
            "Approval needed (shell):\nRun: x…\n\nrm \\-rf \\*a\\* \\|\\|b\\|\\|\n\nReply /approve or /deny");
  // Only the closing instructions change sign; "/new" in the detail stays. Each line has its own
  // fence, and a zero-width space after every backtick keeps the detail from closing it early.
  EXPECT_EQ(approval_chat_prompt("slack", "shell", "Run: x…", "a /new <!here> & `x```\nk: v"),
            "Approval needed (shell):\nRun: x…\n\n```a /new &lt;!here&gt; &amp; `\u200Bx`\u200B`\u200B`\u200B```\n```k: v```"
            "\n\nReply !approve or !deny");

  // A long command on every platform: each line of the prompt fits one message, and the lines together,
  // escapes taken off, are the whole command.
  const std::string command = "echo " + std::string(5000, '*') + " ; rm -rf ~/Documents";
  for (const char* platform : {"telegram", "discord", "slack", "signal", "email"}) {
    SCOPED_TRACE(platform);
    const std::string prompt = approval_chat_prompt(platform, "shell", "Run: echo …", command);
    std::string joined;
    // The command has no newline, so its pieces are joined by single ones. The first blank line
    // therefore ends the question and the last one precedes the instructions, leaving just the
    // detail between them.
    std::size_t start = prompt.find("\n\n") + 2;
    const std::size_t end = prompt.rfind("\n\n");
    while (start < end) {
      const std::size_t line_end = std::min(prompt.find('\n', start), end);
      std::string line = prompt.substr(start, line_end - start);
      // Counts bytes, which equal characters here because the command is plain ASCII. The fences
      // are still on, so they count towards the limit.
      EXPECT_LE(line.size(), 1800u);
      // Takes off the three backticks at each end.
      if (std::string_view(platform) == "slack") line = line.substr(3, line.size() - 6);
      joined += line;
      start = line_end + 1;
    }
    if (std::string_view(platform) == "discord") {
      std::string plain;
      // A backslash is dropped and the character after it kept. This restores the text exactly
      // because the command has no backslash of its own.
      for (std::size_t i = 0; i < joined.size(); ++i) plain += joined[i] == '\\' ? joined[++i] : joined[i];
      joined = plain;
    }
    EXPECT_EQ(joined, command);
  }
}
