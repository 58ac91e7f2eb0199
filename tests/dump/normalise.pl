#!/usr/bin/perl
# Brings a symbol or relocation listing of kel-dump or llvm-objdump into one
# comparable form:
# - blank lines go, and so does kel-dump's "In archive NAME:" line (the
#   other dumper names the archive in each member's heading instead, as
#   "ARCHIVE(MEMBER):", which becomes "MEMBER:");
# - in symbol rows the address and the seven flag columns are kept exactly
#   (their columns carry the meaning); the rest of the row, like every other
#   line, has its runs of blanks and tabs made one blank;
# - symbol versions: the library prints the base version of an unversioned
#   dynamic symbol as "Base" and a version reference without parentheses
#   (only hidden versions are parenthesised); the other dumper omits the
#   base version and parenthesises references.  "Base" is dropped and the
#   parentheses around a version are removed on both sides.
use strict;
use warnings;

my $in_symbols = 0;
while (my $line = <STDIN>) {
  chomp $line;
  next if $line =~ /^\s*$/;
  next if $line =~ /^In archive .*:$/;
  if ($line =~ /^(?:.*\()?([^()]*?)\)?:\s+file format (\S+)/) {
    print "$1: file format $2\n";
    $in_symbols = 0;
    next;
  }
  if ($line =~ /SYMBOL TABLE:$/) { $in_symbols = 1; }
  elsif ($line =~ /^(?:DYNAMIC )?RELOCATION RECORDS/) { $in_symbols = 0; }
  if ($in_symbols && $line =~ /^((?:[0-9a-f]{8}|[0-9a-f]{16}) .{7}) (.*)$/) {
    my ($head, $rest) = ($1, $2);
    $rest =~ s/\s+/ /g;
    $rest =~ s/ $//;
    $rest =~ s/^(\S+ [0-9a-f]+) Base /$1 /;
    $rest =~ s/^(\S+ [0-9a-f]+) \(([^ ()]+)\) /$1 $2 /;
    print "$head $rest\n";
    next;
  }
  $line =~ s/\s+/ /g;
  $line =~ s/^ //;
  $line =~ s/ $//;
  print "$line\n";
}
