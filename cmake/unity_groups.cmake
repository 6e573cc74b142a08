# Compiles the library's sources a few at a time. Every unit parses much the same headers and
# instantiates much the same templates (Asio's executors and awaitables, the JSON value, the standard
# containers of both), and in the sanitizer build that repeated work is most of the library's compile
# time; a unit of several sources does it once for all of them.
#
# Sources of one directory share a unit, at most CORVANTIDE_UNITY_BATCH of them. Two sources that
# define the same name at file scope (a constant such as kTarget in an unnamed namespace, a helper
# function, a type) never share one: in one unit the second definition would clash with the first,
# or, for functions of different parameters, silently become an overload of it. A source that defines
# macros or opens a namespace for the rest of the file (`using namespace`) is compiled on its own,
# since either would reach into the sources after it; so is one that compiles a library's own
# implementation (Asio's or Beast's src.hpp), which does both. CORVANTIDE_UNITY_BATCH=1 compiles
# every source on its own.
#
# Nearly every source names its log target `kTarget` (or `LOG_TARGET`) in an unnamed namespace; so
# that those do not keep every source of a module apart, the unit spells each source's own log
# target with a name of that source's (kTarget_<the source's id>), which its log lines then use.
set(CORVANTIDE_UNITY_BATCH 8 CACHE STRING "Library sources of one directory compiled together in one unit (1: one at a time)")

# The names `source` defines at file scope: constants, functions and types written from the line's
# start, as the sources lay out what their namespaces hold.
function(corvantide_file_scope_names out source)
  file(STRINGS ${source} lines REGEX "^[A-Za-z]")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(struct|class|union|enum|enum class|enum struct|using) +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^(static +|inline +|thread_local +)*(constexpr|const|constinit) [^=({;]*[ *&]([A-Za-z_][A-Za-z0-9_]*) *(=|\\{|\\(|\\[|;)")
      list(APPEND names "${CMAKE_MATCH_3}")
    elseif(line MATCHES "^[A-Za-z][^;=(]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(")
      # A function defined or declared at file scope; a member defined out of its class (X::f) names
      # no new name and does not match, as ':' stands before it.
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names kTarget LOG_TARGET)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(corvantide_unity_groups target)
  if(CORVANTIDE_UNITY_BATCH LESS_EQUAL 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    UNITY_BUILD_UNIQUE_ID CORVANTIDE_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#define CORVANTIDE_UNITY_NAME_(name, id) name##_##id
#define CORVANTIDE_UNITY_NAME(name, id) CORVANTIDE_UNITY_NAME_(name, id)
#define kTarget CORVANTIDE_UNITY_NAME(kTarget, CORVANTIDE_UNITY_ID)
#define LOG_TARGET CORVANTIDE_UNITY_NAME(LOG_TARGET, CORVANTIDE_UNITY_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTarget
#undef LOG_TARGET")
  set(group_count 0)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} leaking REGEX "^[ \t]*#[ \t]*define|^using namespace|/src\\.hpp>")
    if(leaking)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    corvantide_file_scope_names(names ${source})
    get_filename_component(dir ${source} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${dir}" dir_key)
    # The open groups of this directory, newest last; a source joins the first where it fits.
    set(chosen "")
    foreach(group IN LISTS groups_of_${dir_key})
      list(LENGTH members_of_${group} size)
      if(size GREATER_EQUAL CORVANTIDE_UNITY_BATCH)
        continue()
      endif()
      set(clash FALSE)
      foreach(name IN LISTS names)
        if(name IN_LIST names_of_${group})
          set(clash TRUE)
          break()
        endif()
      endforeach()
      if(NOT clash)
        set(chosen ${group})
        break()
      endif()
    endforeach()
    if(NOT chosen)
      math(EXPR group_count "${group_count} + 1")
      set(chosen "unit${group_count}")
      list(APPEND groups_of_${dir_key} ${chosen})
    endif()
    list(APPEND members_of_${chosen} ${source})
    list(APPEND names_of_${chosen} ${names})
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${chosen})
  endforeach()
endfunction()
