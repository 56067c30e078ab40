/*
 * Checks how a finished or edited TaskRecord is turned into the path and JSON body sent to the
 * service. The records are filled in memory, so no store or network is involved. A status without
 * a result yields an empty value, which is why the other tests assert the request before reading
 * it.
 */
#include "sync/task_result_sync.hpp"

#include <gtest/gtest.h>

using namespace kavori;
using namespace kavori::sync;

TEST(TaskResultRequest, SuccessReportsNumberAndFileName) {
  TaskRecord task;
  // The slash shows that the id is percent-encoded: t/1 becomes t%2F1 and stays one path segment.
  task.task_id = "t/1";
  task.status = "success";
  task.invoice_number = "26342000000000000000";
  task.local_pdf_path = "D:\\fapiao_pdf\\invoice.pdf";
  auto request = build_task_result_sync_request(task);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "/api/executor/tasks/t%2F1/complete/");
  // Compared as text, so the order of the members counts too. file_name is what follows the last
  // backslash of local_path.
  EXPECT_EQ(dump_json(request->body),
            R"({"invoice_number":"26342000000000000000","local_path":"D:\\fapiao_pdf\\invoice.pdf",)"
            R"("file_name":"invoice.pdf","logs":[{"level":"info","message":"开票客户端上报开票成功"}]})");
}

TEST(TaskResultRequest, FailureCarriesReasonOrDefault) {
  // An empty reason is replaced by the default text, in failure_reason and in the log message
  // alike.
  struct Case {
    std::string reason, expected;
  } cases[] = {{"页面元素未找到", "页面元素未找到"}, {"", "开票客户端上报开票失败"}};
  for (const auto& c : cases) {
    TaskRecord task;
    task.task_id = "task-9";
    task.status = "failed";
    task.failure_reason = c.reason;
    auto request = build_task_result_sync_request(task);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/api/executor/tasks/task-9/fail/");
    EXPECT_EQ(request->body["failure_reason"], c.expected);
    EXPECT_EQ(request->body["need_manual"], false);
    ASSERT_EQ(request->body["logs"].size(), 1u);
    EXPECT_EQ(request->body["logs"][0]["level"], "error");
    EXPECT_EQ(request->body["logs"][0]["message"], c.expected);
  }
}

TEST(TaskResultRequest, WaitingStatusesHaveNoResult) {
  for (const char* status : {"pending", "running", "locked", "need_manual", "cancelled"}) {
    TaskRecord task;
    task.task_id = "x";
    task.status = status;
    EXPECT_FALSE(build_task_result_sync_request(task)) << status;
  }
}

TEST(TaskEditPayload, HoldsExactlyTheEditableMembers) {
  TaskRecord task;
  task.buyer_name = "测试公司";
  task.buyer_tax_id = "91310000MA1K000000";
  task.buyer_email = "a@b.cn";
  task.total_amount = "120";
  task.note = "备注";
  task.items = Json::parse(R"([{"product_name":"服务A","quantity":"2","unit_price":"50","amount":"100"}])");
  task.invoice_number = "must not appear";
  Json payload = build_task_edit_sync_payload(task);
  std::vector<std::string> keys;
  // Keys are collected in iteration order. A JSON type that sorts its keys would put buyer_email
  // before buyer_name and fail the comparison.
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"buyer_name", "buyer_tax_id", "buyer_email", "total_amount", "note", "items"}));
  EXPECT_EQ(payload["items"], task.items);
}

TEST(FileNameFromPath, WindowsAndPosixPaths) {
  // Either separator ends a directory, even mixed in one path; outer spaces are trimmed, and a
  // blank path gives an empty name.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"D:\\fapiao_pdf\\invoice.pdf", "invoice.pdf"},
               {"D:\\fapiao_pdf/2026-01-01\\a_b.pdf", "a_b.pdf"},
               {"/home/u/fapiao_pdf/x.pdf", "x.pdf"},
               {"  plain.pdf  ", "plain.pdf"},
               {"", ""},
               {"   ", ""}};
  for (const auto& c : cases) EXPECT_EQ(_file_name_from_path(c.path), c.name) << c.path;
}
