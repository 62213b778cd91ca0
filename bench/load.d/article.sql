\set zero 0
\set newer :id + 1000
select id,title, content, slug, original_url, source_id, created_at from articles where id = :id and slug = :slug;
\startpipeline
select id,title, content, slug, original_url, source_id, created_at from articles where id < :id and id > :zero order by id desc limit 1;
select id,title, content, slug, original_url, source_id, created_at from articles where id < :newer and id > :id order by id asc limit 1;
\endpipeline
