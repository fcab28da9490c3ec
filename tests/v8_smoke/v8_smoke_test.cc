// Proves the toolchain: the unpacked V8 headers and library agree with each other.
#include <gtest/gtest.h>
#include <v8.h>

TEST(V8Smoke, RunsOnePlusOne) {
  v8::Isolate::CreateParams params;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  // The parameters take a raw pointer, so `allocator` keeps ownership and has to outlive the
  // isolate that uses it.
  params.array_buffer_allocator = allocator.get();
  v8::Isolate* isolate = v8::Isolate::New(params);
  {
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handle_scope(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    v8::Local<v8::String> source = v8::String::NewFromUtf8Literal(isolate, "1+1");
    v8::Local<v8::Script> script = v8::Script::Compile(context, source).ToLocalChecked();
    v8::Local<v8::Value> result = script->Run(context).ToLocalChecked();
    EXPECT_EQ(result->Int32Value(context).FromJust(), 2);
  }
  // The inner block has ended by now: the scopes and local handles belong to the isolate and must
  // be gone before it is disposed of.
  isolate->Dispose();
}
