# Sourced by the peer benchmarks, with $root set: the arguments that give LSP's Parametric
# Equalizer QVN-1's fourteen bells at +20 phon, in the array eq_args.
# The +20 phon row (row 60 of 81, levels -40...+40) of the fitted bell gains, and the bells' centre
# frequencies and Q.
gains=$(awk '/kBellGainsDb\[/ {on=1; next} on && /^ *\{/ {row++; if (row == 61) {gsub(/[{}f,]/, " "); print; exit}}' \
        "$root/Source/ISO226BellGains.cpp")
topology=$(awk '/kBellTopology *\{/ {on=1; next} on && /^ *\{/ {gsub(/[{}f,]/, " "); print $1, $3} on && /\} *\};/ {exit}' \
           "$root/Source/ISO226.cpp")
[ "$(echo "$gains" | wc -w)" -eq 14 ] && [ "$(echo "$topology" | wc -l)" -eq 14 ] \
  || { echo "could not read the bell table from Source/" >&2; exit 1; }

# LSP's bands: type 1 = bell, mode 0 = RLC (bilinear transform), slope 0 = x1 (one biquad);
# gain as a linear factor.
eq_args=()
i=0
read -r -a gain_list <<< "$gains"
while read -r freq q; do
  lin=$(awk -v db="${gain_list[$i]}" 'BEGIN { printf "%.6f", exp(db * log(10) / 20) }')
  eq_args+=(--set "ft_$i=1" --set "fm_$i=0" --set "s_$i=0" --set "f_$i=$freq" --set "g_$i=$lin" --set "q_$i=$q")
  i=$((i + 1))
done <<< "$topology"
