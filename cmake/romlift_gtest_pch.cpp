// The program that precompiles the test programs' shared header: no tests of
// its own (romlift_gtest_main runs none).
