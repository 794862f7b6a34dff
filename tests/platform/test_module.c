/* A loadable module for the tests of the dynamic-library functions. */
int quill_test_module_answer(int x) { return x * 2 + 1; }
