# Runs the built recorder as a user would. A refused command line must end with status 2, print nothing on
# standard output, and put one line naming the option and what it accepts on the error stream, followed by the
# usage. Refused answers of the simulated front must show their error ID and text.
# (A run that records is checked for what it tells about its subscriptions, its files and its end.)
#   cmake -DRECORDER=<recorder> -DWORK=<scratch folder> -P recorder_options_test.cmake
cmake_minimum_required(VERSION 3.20)

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Each case: the arguments, a bar, the exact first line of the error stream.
set(cases
  "--seconds abc|recorder: --seconds does not take 'abc': a whole number of seconds from 1 to 86400"
  "--seconds 0|recorder: --seconds does not take '0': a whole number of seconds from 1 to 86400"
  "--seconds 2.5|recorder: --seconds does not take '2.5': a whole number of seconds from 1 to 86400"
  "--seconds 99999999999999999999|recorder: --seconds does not take '99999999999999999999': a whole number of seconds from 1 to 86400"
  "--tick-mode 7|recorder: --tick-mode does not take '7': 0 off, 1 callback, 2 binary, 3 XML or 4 JSON"
  "--kline-mode -1|recorder: --kline-mode does not take '-1': 0 off, 1 callback, 2 binary, 3 XML or 4 JSON"
  "--payload 0|recorder: --payload does not take '0': 1 record, 2 vendor record, 3 text, 4 XML or 5 JSON"
  "--flush soon|recorder: --flush does not take 'soon': a whole number of seconds from -1 to 86400"
  "--rate 0|recorder: --rate does not take '0': a number of updates a second above 0, up to 1000"
  "--rate nan|recorder: --rate does not take 'nan': a number of updates a second above 0, up to 1000"
  "--speed -3|recorder: --speed does not take '-3': a speed-up above 0, up to 3600"
  "--reconnect-at 20|recorder: --reconnect-at 20 is not within the run of 15 s: a whole number of seconds from 1 to 14"
  "--reconnect-at 5 --seconds 5|recorder: --reconnect-at 5 is not within the run of 5 s: a whole number of seconds from 1 to 4"
  "--seconds 1 --reconnect-at 1|recorder: --reconnect-at 1 is not within the run of 1 s: it needs a run of at least 2 s"
  "--reconnect-at 0|recorder: --reconnect-at does not take '0': a whole number of seconds from 1 to 86399"
  "--refuse-login 0|recorder: --refuse-login does not take '0': an error ID from 1 to 99999"
  "--refuse-subscribe x|recorder: --refuse-subscribe does not take 'x': an error ID from 1 to 99999"
  "--tick-mode|recorder: --tick-mode needs a value"
  "--secs 5|recorder: unknown option --secs"
  "-s|recorder: unknown option -s"
  "rb2505 b123456789b123456789b123456789b123456789b123456789b123456789b123456789b1234567890|recorder: instrument 'b123456789b123456789b123456789b123456789b123456789b123456789b123456789b1234567890' is too long: an instrument ID of 1 to 80 characters"
)
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} arguments)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${entry}" ${rest} -1 expected)
  separate_arguments(argv UNIX_COMMAND "${arguments}")
  execute_process(COMMAND "${RECORDER}" ${argv} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  string(FIND "${err}" "\n" lineEnd)
  string(SUBSTRING "${err}" 0 ${lineEnd} first)
  if(NOT status EQUAL 2)
    fail("${arguments}: status ${status}, expected 2")
  endif()
  if(NOT first STREQUAL expected)
    fail("${arguments}: first line '${first}', expected '${expected}'")
  endif()
  if(NOT err MATCHES "\nusage: recorder \\[options\\] \\[instrument \\.\\.\\.\\]\n")
    fail("${arguments}: no usage after the error line:\n${err}")
  endif()
  if(NOT out STREQUAL "")
    fail("${arguments}: printed on standard output:\n${out}")
  endif()
endforeach()
execute_process(COMMAND "${RECORDER}" --data "" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(NOT status EQUAL 2 OR NOT err MATCHES "^recorder: --data does not take an empty folder name\n")
  fail("--data '': status ${status}, error stream:\n${err}")
endif()
execute_process(COMMAND "${RECORDER}" rb2505 "" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(NOT status EQUAL 2 OR NOT err MATCHES "^recorder: instrument '' is empty: an instrument ID of 1 to 80 characters\n")
  fail("an empty instrument: status ${status}, error stream:\n${err}")
endif()
if(EXISTS "${WORK}/recorder-out")
  fail("a refused command line created recorder-out")
endif()

execute_process(COMMAND "${RECORDER}" --help RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^usage: recorder" OR NOT err STREQUAL "")
  fail("--help: status ${status}, output:\n${out}${err}")
endif()

# A refused login ends the run at once with status 1.
execute_process(COMMAND "${RECORDER}" --refuse-login 13 --seconds 5 --data data --flow flow
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(NOT status EQUAL 1 OR NOT out MATCHES "\n\\[login\\] failed: error 13, refused by the simulated front\n"
   OR NOT err MATCHES "Not logged in")
  fail("--refuse-login 13: status ${status}, output:\n${out}${err}")
endif()

# A refused subscription shows the error of each answer; with none succeeded the run ends there, status 1.
execute_process(COMMAND "${RECORDER}" --refuse-subscribe 16 --seconds 20 --data data --flow flow rb2505 IF2506
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 15)
set(answers "\\[answer 1\\] subscription failed: error 16, refused by the simulated front\n")
string(APPEND answers "\\[answer 2\\] subscription failed: error 16, refused by the simulated front \\(last\\)\n")
string(APPEND answers "No subscription succeeded: nothing to record, the run ends here.\n")
if(NOT status EQUAL 1 OR NOT out MATCHES "${answers}" OR out MATCHES "Run ended")
  fail("--refuse-subscribe 16: status ${status}, output:\n${out}${err}")
endif()

# An instrument as long as the vendor's field: its answer is a success, told by comparing with what was
# asked. The file list tells this run's files from those of the earlier one.
set(id80 "c123456789c123456789c123456789c123456789c123456789c123456789c123456789c123456789")
execute_process(COMMAND "${RECORDER}" --seconds 1 --data files --flow flow rb2505
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT status EQUAL 0 OR NOT out MATCHES "\n  TickBinary/rb2505/rb2505_[0-9]+\\.tick \\([0-9]+ bytes\\), written by this run\n")
  fail("a first run: status ${status}, output:\n${out}${err}")
endif()
execute_process(COMMAND "${RECORDER}" --seconds 1 --data files --flow flow ${id80} rb2505
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT status EQUAL 0 OR NOT out MATCHES "\\[answer 1\\] subscription of ${id80} succeeded\n"
   OR NOT out MATCHES "\n  TickBinary/${id80}/${id80}_[0-9]+\\.tick \\([0-9]+ bytes\\), written by this run\n"
   OR NOT out MATCHES "\n  TickBinary/rb2505/rb2505_[0-9]+\\.tick \\([0-9]+ bytes\\), extended by this run\n")
  fail("an 80-character instrument: status ${status}, output:\n${out}${err}")
endif()
execute_process(COMMAND "${RECORDER}" --seconds 1 --data files --flow flow IF2506
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT status EQUAL 0 OR NOT out MATCHES "\n  TickBinary/rb2505/rb2505_[0-9]+\\.tick \\([0-9]+ bytes\\), left from an earlier run\n")
  fail("a run of another instrument: status ${status}, output:\n${out}${err}")
endif()

# A run ended by Ctrl-C says so.
find_program(TIMEOUT_PROGRAM timeout)
if(TIMEOUT_PROGRAM)
  execute_process(COMMAND ${TIMEOUT_PROGRAM} -s INT 2 "${RECORDER}" --seconds 30 --data data --flow flow rb2505
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT out MATCHES "\nRun interrupted by Ctrl-C \\(SIGINT\\) after [0-9.]+ s of the 30 s asked for: ")
    fail("a run ended by SIGINT: status ${status}, output:\n${out}${err}")
  endif()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} recorder check(s) failed")
endif()
